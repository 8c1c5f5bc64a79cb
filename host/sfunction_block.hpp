// A block implemented by an S-function plug-in.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "block.hpp"
#include "mx_array.hpp"
#include "plugin.hpp"

namespace kv {

// Where the blocks' own messages (ssWarning, ssPrintf) go: standard error,
// unless a host embedded in another program routes them elsewhere. An
// empty function restores standard error. Returns the sink it replaces, so
// that a caller may put it back.
enum class MessageKind { Print, Warning };
using MessageSink = std::function<void(MessageKind kind, const std::string &message)>;
MessageSink set_message_sink(MessageSink sink);

// A warning of block b, shown as the blocks' own are ("warning: <label>:
// <message>", held while a loop's trials are): for the host's built-in
// blocks.
void block_warning(Block &b, const std::string &message);

// While one lives, the blocks' messages are held instead of shown: the
// trial evaluations of an algebraic loop each start from the same work
// vectors, so each would say again what one evaluation says once. clear()
// drops what the last trial said; the destructor shows what is held.
class HeldMessages {
public:
    HeldMessages();
    ~HeldMessages();
    HeldMessages(const HeldMessages &) = delete;
    HeldMessages &operator=(const HeldMessages &) = delete;
    void clear();

private:
public:
    struct Message {
        bool warning; // ssWarning (else ssPrintf text)
        std::string text;
        Block *block = nullptr; // the block that warned, for a warning
    };

private:
    std::vector<Message> held_;
    std::vector<Message> *outer_;
};

class SFunctionBlock : public Block {
public:
    SFunctionBlock(std::string name, const SimClock &clock, std::shared_ptr<Plugin> plugin,
                   std::vector<MxPtr> parameters, std::string model_name);
    ~SFunctionBlock() override;

    std::string type() const override { return plugin_->name(); }
    BlockKind kind() const override { return BlockKind::SFunction; }
    void configure(const std::vector<std::size_t> &wired_widths) override;
    void start() override;
    void initialize_conditions() override;
    void outputs() override;
    bool has_update() const override { return plugin_->methods().update != nullptr; }
    void update() override;
    bool has_derivatives() const override { return plugin_->methods().derivatives != nullptr; }
    void derivatives() override;
    void terminate() override;
    void save_memory() override;
    void restore_memory() override;
    void save_trial(BlockMemory &m) const override;
    void restore_trial(const BlockMemory &m) override;
    bool stop_requested() const override;
    std::vector<std::string> files_read() const override { return {plugin_->path()}; }

    // Host side of the block record (the operation table reaches these).
    struct Record;
    Record &record() { return *rec_; }

private:
    template <class F> void call(const char *method, bool during_setup, F &&f);

    std::shared_ptr<Plugin> plugin_;
    std::unique_ptr<Record> rec_;
};

} // namespace kv
