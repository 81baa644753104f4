// The errors of one file a person wrote (the line's profile, a label's
// layout): each named "FILE:LINE: what", collected, and handed over in the
// file's order when the reading ends (a TOML table keeps its keys sorted,
// not as written).
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "input/toml.h"

namespace station {

class FileErrors {
public:
    // `lineAlways`: an error of no line (the file as a whole) is named at
    // line 1 rather than by the file alone.
    FileErrors(std::string_view source, std::vector<std::string> &out, bool lineAlways = false)
        : source_(source), out_(out), lineAlways_(lineAlways)
    {
    }
    FileErrors(const FileErrors &) = delete;
    FileErrors &operator=(const FileErrors &) = delete;
    ~FileErrors()
    {
        std::stable_sort(found_.begin(), found_.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        for (auto &[line, text] : found_) {
            out_.push_back(std::move(text));
        }
    }
    void add(int line, const std::string &message)
    {
        const int shown = lineAlways_ ? std::max(line, 1) : line;
        std::string text(source_);
        if (shown > 0) {
            text += ':';
            text += std::to_string(shown);
        }
        text += ": ";
        text += message;
        found_.emplace_back(line, std::move(text));
    }
    void add(const toml::source_region &where, const std::string &message)
    {
        add(static_cast<int>(where.begin.line), message);
    }
    int count() const { return static_cast<int>(found_.size()); }

private:
    std::string_view source_;
    std::vector<std::string> &out_;
    bool lineAlways_;
    std::vector<std::pair<int, std::string>> found_;
};

} // namespace station
