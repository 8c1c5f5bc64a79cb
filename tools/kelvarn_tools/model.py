"""The model file as the Python tools read it: JSON with // and /* */
comments, the same text `kelvarn run` reads (the host's own reader is
stricter; `kelvarn check MODEL` says what it refuses)."""

import json

from . import InputError


def strip_comments(text):
    """JSON text without // and /* */ comments (strings left alone)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            if j < 0:
                raise ValueError("a /* comment is not closed")
            out.append(" ")
            i = j + 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def load_model(path):
    """The model file as a dict; InputError naming the file when it cannot
    be read or is no model."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise InputError(f"{path}: cannot read the model: {e.strerror}")
    except UnicodeDecodeError as e:
        raise InputError(f"{path}: not a model file (byte {e.start} is not UTF-8 text)")
    try:
        model = json.loads(strip_comments(text))
    except ValueError as e:
        raise InputError(f"{path}: not a model file ({e}); 'kelvarn check {path}' says more")
    if not isinstance(model, dict) or not isinstance(model.get("blocks"), dict):
        raise InputError(f"{path}: not a model file (no \"blocks\" object)")
    return model
