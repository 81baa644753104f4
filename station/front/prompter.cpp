// What the operator types at the terminal: the answers to the engine's
// questions (yes or no about one gateway, the gateways answered no of a
// gang's) and the labels scanned with --scan, read on a thread of their own
// and handed to the desk.
#include "front/prompter.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "front/terminal.h"
#include "text/text.h"

namespace station {

namespace {

std::string lower(std::string text)
{
    for (char &c : text) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return text;
}

} // namespace

std::string memberName(const std::vector<GatewayInfo> &members, size_t index)
{
    const bool labelled =
        std::all_of(members.begin(), members.end(), [](const GatewayInfo &m) { return !m.label.empty(); });
    return labelled ? members[index].label : std::to_string(index + 1);
}

GangAnswer readGangAnswer(const std::string &typed, const std::vector<GatewayInfo> &members)
{
    GangAnswer out;
    const bool labelled =
        std::all_of(members.begin(), members.end(), [](const GatewayInfo &m) { return !m.label.empty(); });
    out.accepted = "Enter or y for all";
    if (labelled) {
        out.accepted += ", or the labels (";
        for (size_t i = 0; i < members.size(); ++i) {
            out.accepted += (i == 0 ? "" : " ");
            out.accepted += members[i].label;
        }
        out.accepted += ") or numbers (1 to ";
    } else {
        out.accepted += ", or the numbers (1 to ";
    }
    out.accepted += std::to_string(members.size());
    out.accepted += ") of those that are not, parted by blanks";

    std::vector<std::string> asTyped;
    for (size_t i = 0; i < typed.size();) {
        const size_t end = typed.find_first_of(" \t,", i);
        const size_t stop = end == std::string::npos ? typed.size() : end;
        if (stop > i) {
            asTyped.push_back(typed.substr(i, stop - i));
        }
        i = stop + 1;
    }
    std::vector<std::string> words;
    for (const std::string &word : asTyped) {
        words.push_back(lower(word));
    }
    // The member a word names: a label first (labels are the person's own
    // names), then a number, then an address or host.
    const auto named = [&members](const std::string &word) -> std::optional<size_t> {
        for (size_t k = 0; k < members.size(); ++k) {
            if (!members[k].label.empty() && lower(members[k].label) == word) {
                return k;
            }
        }
        if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos && word.size() < 6) {
            const size_t number = std::stoul(word);
            if (number >= 1 && number <= members.size()) {
                return number - 1;
            }
            return std::nullopt;
        }
        for (size_t k = 0; k < members.size(); ++k) {
            if (lower(members[k].address()) == word || lower(members[k].host) == word) {
                return k;
            }
        }
        return std::nullopt;
    };
    if (words.empty() || (words.size() == 1 && (words[0] == "y" || words[0] == "yes") && !named(words[0]))) {
        out.understood = true;
        return out;
    }
    const bool saysNo = (words[0] == "n" || words[0] == "no") && !named(words[0]);
    if (saysNo && words.size() == 1) {
        out.notUnderstood = asTyped[0];
        out.notUnderstood += " alone (it does not say which)";
        return out;
    }
    std::vector<bool> no(members.size(), false);
    for (size_t w = saysNo ? 1 : 0; w < words.size(); ++w) {
        const std::optional<size_t> k = named(words[w]);
        if (k) {
            no[*k] = true;
        } else {
            out.notUnderstood += (out.notUnderstood.empty() ? "" : " ");
            out.notUnderstood += asTyped[w];
        }
    }
    if (!out.notUnderstood.empty()) {
        return out;
    }
    for (size_t k = 0; k < members.size(); ++k) {
        if (no[k]) {
            out.noSlots.push_back(members[k].slot);
        }
    }
    out.understood = true;
    return out;
}

int TtyPrompter::openTerminal()
{
    if (isatty(STDIN_FILENO) != 0) {
        return dup(STDIN_FILENO);
    }
    return ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
}

TtyPrompter::TtyPrompter(OperatorDesk &desk, int fd, bool echo, TerminalSink *terminal)
    : TtyPrompter([&desk](uint64_t id, const std::vector<int> &noSlots) { return desk.answer(id, noSlots); }, fd, echo,
                  terminal,
                  [&desk](uint64_t id, const std::string &serial, std::string &error) {
                      return desk.giveSerial(id, serial, error);
                  })
{
}

TtyPrompter::TtyPrompter(Answer answer, int fd, bool echo, TerminalSink *terminal, Scan scan)
    : answer_(std::move(answer)), scan_(std::move(scan)), fd_(fd), echo_(echo), terminal_(terminal)
{
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        wake_[0] = wake_[1] = -1;
    }
    thread_ = std::thread([this] { reader(); });
}

TtyPrompter::~TtyPrompter()
{
    if (wake_[1] >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], "x", 1);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    for (int fd : wake_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ::close(fd_);
}

void TtyPrompter::say(const std::string &text)
{
    [[maybe_unused]] const ssize_t n = ::write(fd_, text.data(), text.size());
    if (terminal_ != nullptr) {
        terminal_->saidAtPrompt(text);
    }
}

void TtyPrompter::sayQuestion(const std::string &question, const std::string &end)
{
    if (isatty(fd_) == 0) {
        say(question + end);
        return;
    }
    std::string text;
    for (const std::string &line : wrapText(question, terminalSize(fd_).first - 1)) {
        text += text.empty() ? "" : "\n";
        text += line;
    }
    say(text + end);
}

void TtyPrompter::onEvent(const Event &event)
{
    if (event.kind == EventKind::kSerialNeeded) {
        {
            std::lock_guard lock(mutex_);
            open_ = event.promptId;
            label_ = true;
            members_ = {event.gateway};
            openCode_ = 0;
        }
        if (echo_) {
            sayQuestion(event.question + ":", " ");
        }
    } else if (event.kind == EventKind::kSerialGiven) {
        std::lock_guard lock(mutex_);
        if (open_ == event.promptId) {
            open_ = 0;
            label_ = false;
        }
    } else if (event.kind == EventKind::kPromptNeeded && isYesNo(event.prompt)) {
        {
            std::lock_guard lock(mutex_);
            open_ = event.promptId;
            label_ = false;
            members_ = membersOf(event);
            openCode_ = event.code;
        }
        if (echo_) {
            sayQuestion(event.question, " ");
        }
    } else if (event.kind == EventKind::kPromptNeeded && echo_) {
        sayQuestion(event.question + " within " + seconds(event.countdownMs, 1), "\n");
    } else if (event.kind == EventKind::kPromptAnswered || event.kind == EventKind::kTestFinished) {
        // Answered, or its test ended without an answer (stopped).
        {
            std::lock_guard lock(mutex_);
            if (event.kind == EventKind::kPromptAnswered ? open_ == event.promptId
                                                         : open_ != 0 && hasSlot(members_, event.gateway.slot) &&
                                                               (openCode_ == 0 || openCode_ == event.code)) {
                open_ = 0;
            }
        }
        // Without the terminal's lines, the person still sees what each
        // gateway of a gang was answered.
        if (echo_ && event.kind == EventKind::kPromptAnswered && isYesNo(event.prompt) && event.members.size() > 1) {
            std::string text = event.name + ":";
            for (size_t i = 0; i < event.members.size(); ++i) {
                text += ' ';
                text += memberName(event.members, i);
                text += hasSlot(event.noSlots, event.members[i].slot) ? " no" : " yes";
                text += i + 1 < event.members.size() ? "," : "\n";
            }
            say(text);
        }
    }
}

// One line the person typed (Enter ended it).
void TtyPrompter::typed(const std::string &line)
{
    if (terminal_ != nullptr) {
        terminal_->lineTyped(line);
    }
    uint64_t id = 0;
    std::vector<GatewayInfo> members;
    bool label = false;
    {
        std::lock_guard lock(mutex_);
        id = open_;
        members = members_;
        label = label_;
    }
    if (id == 0 || members.empty()) {
        return; // nothing asked: a stray Enter
    }
    if (label) {
        // A scanner types the label's text and Enter; blanks around it are
        // not part of a serial number.
        const size_t first = line.find_first_not_of(" \t");
        const std::string serial =
            first == std::string::npos ? std::string() : line.substr(first, line.find_last_not_of(" \t") - first + 1);
        std::string why;
        if (serial.empty()) {
            sayQuestion("scan the label of " + members[0].display() + ":", " ");
        } else if (!scan_ || !scan_(id, serial, why)) {
            sayQuestion((why.empty() ? std::string("not taken") : why) + "; scan the label of " + members[0].display() +
                            " again:",
                        " ");
        }
        return;
    }
    if (members.size() == 1) {
        // One gateway: yes or no, as ever.
        std::string word;
        for (char c : line) {
            if (c != ' ' && c != '\t') {
                word += c;
            }
        }
        word = lower(word);
        if (word == "y" || word == "yes" || word == "n" || word == "no") {
            answer_(id, word[0] == 'y' ? std::vector<int>{} : std::vector<int>{members[0].slot});
        } else {
            say("please answer y or n: ");
        }
        return;
    }
    const GangAnswer read = readGangAnswer(line, members);
    if (read.understood) {
        answer_(id, read.noSlots);
        return;
    }
    std::string again = "not understood: ";
    again += read.notUnderstood;
    again += "; type ";
    again += read.accepted;
    again += ":";
    sayQuestion(again, " ");
}

void TtyPrompter::reader()
{
    std::string line;
    bool afterCr = false;
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((p[1].revents & POLLIN) != 0) {
            return;
        }
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        char buf[256];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            return; // the terminal went away
        }
        for (ssize_t i = 0; i < n; ++i) {
            const bool crlf = buf[i] == '\n' && afterCr;
            afterCr = buf[i] == '\r';
            if (crlf) {
                continue; // one Enter sent as CR LF: one line, not an empty one after it (yes for all)
            }
            if (buf[i] != '\n' && buf[i] != '\r') {
                line += buf[i];
                continue;
            }
            typed(line);
            line.clear();
        }
    }
}

} // namespace station
