// The one person at the station: one gateway (or one gang) at a time holds
// the desk, and the questions asked of the person are open prompts here
// until a front end answers them.
#include <algorithm>

#include "engine/parts.h"

namespace station {

// The slots answered no to a question; empty when the run was stopped first.
std::optional<std::vector<int>> answerOf(std::optional<OperatorDesk::Impl::Prompt> prompt)
{
    if (!prompt) {
        return std::nullopt;
    }
    return std::move(prompt->no);
}

OperatorDesk::OperatorDesk() : impl_(std::make_unique<Impl>()) {}
OperatorDesk::~OperatorDesk() = default;

bool OperatorDesk::answer(uint64_t promptId, bool yes)
{
    std::lock_guard lock(impl_->mutex);
    const auto at = impl_->open.find(promptId);
    if (at == impl_->open.end() || at->second.answered) {
        return false;
    }
    at->second.answered = true;
    at->second.no = yes ? std::vector<int>{} : at->second.members;
    impl_->changed.notify_all();
    return true;
}

bool OperatorDesk::answer(uint64_t promptId, const std::vector<int> &noSlots)
{
    std::lock_guard lock(impl_->mutex);
    const auto at = impl_->open.find(promptId);
    if (at == impl_->open.end() || at->second.answered) {
        return false;
    }
    const std::vector<int> &members = at->second.members;
    for (int slot : noSlots) {
        if (std::find(members.begin(), members.end(), slot) == members.end()) {
            return false;
        }
    }
    at->second.answered = true;
    at->second.no = noSlots;
    impl_->changed.notify_all();
    return true;
}

bool OperatorDesk::giveSerial(uint64_t promptId, const std::string &serial, std::string &error)
{
    Impl &desk = *impl_;
    std::unique_lock lock(desk.mutex);
    // One scan of a label at a time: a second (a scanner that fired twice)
    // waits for the first's verdict.
    auto at = desk.open.find(promptId);
    desk.changed.wait(lock, [&] {
        at = desk.open.find(promptId);
        return at == desk.open.end() || !at->second.checking;
    });
    if (at == desk.open.end() || at->second.answered || !at->second.check) {
        error = "that label is not asked for (any more)";
        return false;
    }
    // The check takes the engine's own lock (the batch's serial numbers):
    // not under the desk's. Meanwhile the prompt stays (waitPrompt).
    at->second.checking = true;
    const Impl::SerialCheck check = at->second.check;
    lock.unlock();
    const bool taken = check(serial, error);
    lock.lock();
    at->second.checking = false;
    if (taken) {
        at->second.answered = true;
        at->second.serial = serial;
    }
    desk.changed.notify_all();
    return taken;
}

} // namespace station
