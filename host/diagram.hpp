// The blocks of a model, configured and wired, in execution order.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "block.hpp"
#include "loop.hpp"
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
    // direct-feedthrough inputs, the blocks of an algebraic loop side by
    // side in the order one evaluation of the loop runs them.
    const std::vector<Block *> &order() const { return order_; }
    // The algebraic loops, each cut and wired to its guesses, in
    // execution order.
    const std::vector<std::unique_ptr<AlgebraicLoop>> &loops() const { return loops_; }
    // The loop a block belongs to, or null.
    AlgebraicLoop *loop_of(const Block *b) const;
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
    void sort(const Model &model);
    // The cut of the loop of blocks `comp` (indices), its blocks in the
    // order one evaluation runs them.
    void cut_loop(const std::vector<std::size_t> &comp, const std::vector<std::set<std::size_t>> &deps,
                  const Model &model);

    std::vector<std::unique_ptr<Block>> blocks_;
    std::vector<Block *> order_;
    std::deque<double> literals_; // stable storage of literal inputs
    struct Source {
        Block *block;
        bool feedthrough;
        std::size_t port, element;
    };
    std::vector<std::vector<Source>> sources_; // per block: what its input elements read
    std::vector<std::unique_ptr<AlgebraicLoop>> loops_;
    std::map<const Block *, AlgebraicLoop *> loop_of_;
    // First guesses by output element (block, port, element): value and
    // where the model gives it.
    std::map<std::tuple<const Block *, std::size_t, std::size_t>, std::pair<double, std::string>> start_;
    std::set<std::tuple<const Block *, std::size_t, std::size_t>> cut_candidates_; // signals inside loops
    std::map<const Block *, std::size_t> index_;                 // a block's position in blocks_
};

} // namespace kv
