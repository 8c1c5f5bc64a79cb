"""What kelvarn's Python tools share: the model-file reader (model.py) and
the blocks' signal declarations and results files (signals.py)."""


class InputError(Exception):
    """Bad input: the message names the file, column, signal or option."""
