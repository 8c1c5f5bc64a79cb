// The blocks of a model, configured and wired, in execution order.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "block.hpp"
#include "model.hpp"
#include "plugin.hpp"

namespace kv {

// One element of a block's output: what inputs and recorded columns refer to.
struct Signal {
    Block *block = nullptr;
    std::size_t port = 0, element = 0;
    std::string column; // "valve.0[0]"
    const double *value() const { return &block->outputs_[port][element]; }
};

class Diagram {
public:
    // Builds, configures and wires the blocks of `model` and sorts them.
    // Throws ModelError.
    Diagram(const Model &model, PluginLoader &plugins, const SimClock &clock);

    const std::vector<std::unique_ptr<Block>> &blocks() const { return blocks_; }
    // Execution order: every block after the blocks feeding its
    // direct-feedthrough inputs.
    const std::vector<Block *> &order() const { return order_; }
    Block *find(const std::string &name) const;
    // Blocks whose input (through direct feedthrough) reaches `targets`,
    // together with the targets, in execution order.
    std::vector<Block *> upstream_of(const std::vector<Block *> &targets) const;

    // The signals named by the model's "record" list, or every output
    // element of every block.
    std::vector<Signal> recorded(const Model &model) const;
    // The elements a reference ("b.p[i]", "b.p[i:j]", "b.p" or "b") names;
    // throws ModelError starting with `where`.
    std::vector<Signal> signals(const std::string &ref, const std::string &where) const
    {
        return expand(ref, where, false);
    }

private:
    std::vector<Signal> expand(const std::string &ref, const std::string &where, bool port_required) const;
    void wire(Block &b, const BlockSpec &desc);
    void size_from_wiring(const Model &model);
    void sort();

    std::vector<std::unique_ptr<Block>> blocks_;
    std::vector<Block *> order_;
    std::deque<double> literals_; // stable storage of literal inputs
    std::vector<std::vector<std::pair<Block *, bool>>> sources_; // per block: (source, via feedthrough)
    std::map<const Block *, std::size_t> index_;                 // a block's position in blocks_
};

} // namespace kv
