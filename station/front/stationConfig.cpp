// The station's configuration file: TOML read with toml++, each key checked
// against the settings of the command that reads it.
#include "front/stationConfig.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "input/toml.h"
#include "text/text.h"

namespace station::cli {

namespace {

// Every key of the file, whichever command takes it.
// A key of a table is named with its table: [label] printer is
// "label.printer".
constexpr std::array<std::string_view, 27> kKeys{
    "station",
    "records",
    "profile",
    "db",
    "model",
    "only",
    "skip",
    "retries",
    "gang",
    "gang_wait",
    "scan",
    "gateways",
    "slots",
    "listen",
    "token_file",
    "operator",
    "operator_id",
    "label.printer",
    "label.layout",
    "label.zpl_template",
    "label.copies",
    "mes.url",
    "mes.secret_file",
    "mes.ca_file",
    "mes.gate",
    "mes.gate_timeout_s",
    "mes.on_gate_failure",
};
// The tables of the file.
constexpr std::array<std::string_view, 2> kTables{"label", "mes"};

// Keys whose value is a file or directory: relative to the file's own
// directory, so that a file means the same wherever the command is started.
constexpr std::array<std::string_view, 8> kPathKeys{"records",         "profile",      "slots",
                                                    "token_file",      "label.layout", "label.zpl_template",
                                                    "mes.secret_file", "mes.ca_file"};

std::string place(const std::string &path, const toml::source_region &where)
{
    return where.begin.line > 0 ? path + ":" + std::to_string(where.begin.line) : path;
}

// `choices` "a|b|c" holds `value`.
bool oneOf(std::string_view choices, std::string_view value)
{
    while (!choices.empty()) {
        const size_t bar = choices.find('|');
        if (choices.substr(0, bar) == value) {
            return true;
        }
        // For the last piece, find gives npos; substr(0, npos) is the whole rest, and then choices
        // is emptied.
        choices = bar == std::string_view::npos ? std::string_view{} : choices.substr(bar + 1);
    }
    return false;
}

// For "a|b|c": the bars become "a,b,c", the last comma becomes " or " to give "a,b or c", then
// each remaining comma gets a space, giving "a, b or c". "hold|go" becomes "hold or go".
std::string choiceList(std::string_view choices)
{
    std::string text(choices);
    std::replace(text.begin(), text.end(), '|', ',');
    size_t comma = text.rfind(',');
    if (comma != std::string::npos) {
        text.replace(comma, 1, " or ");
    }
    // Stepping to at + 2 skips the comma and the space just inserted.
    for (size_t at = text.find(','); at != std::string::npos; at = text.find(',', at + 2)) {
        text.insert(at + 1, " ");
    }
    return text;
}

// One value of the file into its setting; "" or the error.
std::string take(const ConfigSetting &setting, const toml::node &node, const std::filesystem::path &base)
{
    const std::string key(setting.key);
    if (auto *text = std::get_if<std::string *>(&setting.into)) {
        const auto value = node.value_exact<std::string>();
        if (!value) {
            return key + " wants a text in quotes";
        }
        if (!setting.choices.empty() && !oneOf(setting.choices, *value)) {
            return key + " wants " + choiceList(setting.choices) + ", not '" + *value + "'";
        }
        // A relative path is joined to the file's directory and normalised: with the file in
        // /etc/st, "../rec" becomes /etc/rec.
        const bool isPath = std::find(kPathKeys.begin(), kPathKeys.end(), setting.key) != kPathKeys.end();
        if (isPath && value->empty()) {
            return key + " wants a path, not an empty text";
        }
        **text = isPath && std::filesystem::path(*value).is_relative() ? (base / *value).lexically_normal().string()
                                                                       : *value;
        return "";
    }
    if (auto *number = std::get_if<int *>(&setting.into)) {
        // Read as 64 bits and range-checked before narrowing, so a huge value gets the message
        // instead of wrapping.
        const auto value = node.value_exact<int64_t>();
        if (!value || *value < setting.min || *value > setting.max) {
            return key + " wants a whole number from " + std::to_string(setting.min) + " to " +
                   std::to_string(setting.max);
        }
        **number = static_cast<int>(*value);
        return "";
    }
    if (auto *flag = std::get_if<bool *>(&setting.into)) {
        const auto value = node.value_exact<bool>();
        if (!value) {
            return key + " wants true or false";
        }
        **flag = *value;
        return "";
    }
    auto *list = std::get<std::vector<std::string> *>(setting.into);
    const toml::array *items = node.as_array();
    std::vector<std::string> values;
    // A value that is not an array, or any item that is not a text, refuses the whole list. An
    // empty array gives an empty list.
    if (items != nullptr) {
        for (const toml::node &item : *items) {
            const auto value = item.value_exact<std::string>();
            if (!value) {
                items = nullptr;
                break;
            }
            values.push_back(*value);
        }
    }
    if (items == nullptr) {
        return key + " wants a list of texts in quotes, such as [\"a\", \"b\"]";
    }
    *list = std::move(values);
    return "";
}

} // namespace

std::span<const std::string_view> configKeys() { return kKeys; }

// Returns false, with its messages added to `errors`, when the file cannot be read or parsed, or
// when any key is wrong; in each of these cases no setting is changed.
bool applyConfigFile(const std::string &path, const CLI::App &cmd, std::span<const ConfigSetting> settings,
                     std::vector<std::string> &errors)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        errors.push_back("cannot read the configuration file " + path);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    // The path is given as the source's name, so parse errors carry the file's line.
    toml::parse_result parsed = toml::parse(content, path);
    if (!parsed) {
        const toml::parse_error &error = parsed.error();
        errors.push_back(place(path, error.source()) + ": " + std::string(error.description()));
        return false;
    }
    const std::filesystem::path base = std::filesystem::path(path).parent_path();
    // The file's order (a table keeps its keys sorted).
    std::vector<std::pair<toml::source_index, std::string>> found;
    struct Taken {
        const ConfigSetting *setting;
        const toml::node *node;
    };
    std::vector<Taken> taken;
    // A key this command takes is kept for later. A key only another command takes is passed over
    // silently. Any other key is an error that lists every allowed key.
    auto look = [&](const std::string &name, const toml::key &key, const toml::node &node) {
        const auto setting =
            std::find_if(settings.begin(), settings.end(), [&](const ConfigSetting &s) { return s.key == name; });
        if (setting != settings.end()) {
            taken.push_back({&*setting, &node});
        } else if (std::find(kKeys.begin(), kKeys.end(), name) == kKeys.end()) {
            found.emplace_back(key.source().begin.line,
                               place(path, key.source()) + ": unknown key '" + name + "'; allowed: " + joined(kKeys));
        }
    };
    for (const auto &[key, node] : parsed.table()) {
        // Keys inside [label] or [mes] are named "label.printer" and so on. A table name used as a
        // plain key is refused, and any other table reaches look under its own name, where it is
        // unknown.
        const bool isTable = std::find(kTables.begin(), kTables.end(), key.str()) != kTables.end();
        if (isTable && node.is_table()) {
            for (const auto &[inner, value] : *node.as_table()) {
                look(std::string(key.str()) + "." + std::string(inner.str()), inner, value);
            }
        } else if (isTable) {
            found.emplace_back(key.source().begin.line, place(path, key.source()) + ": " + std::string(key.str()) +
                                                            " wants a table: [" + std::string(key.str()) +
                                                            "] and its keys below it");
        } else {
            look(std::string(key.str()), key, node);
        }
    }
    // Checked whole before anything is taken: a bad file changes nothing.
    std::vector<std::string> scratch;
    // A dry run: the probe points into local scratch values, so take checks and converts each
    // value without touching the real fields.
    for (const Taken &t : taken) {
        ConfigSetting probe = *t.setting;
        std::string s;
        int n = 0;
        bool b = false;
        std::visit(
            [&](auto *target) {
                using T = std::remove_pointer_t<decltype(target)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    probe.into = &s;
                } else if constexpr (std::is_same_v<T, int>) {
                    probe.into = &n;
                } else if constexpr (std::is_same_v<T, bool>) {
                    probe.into = &b;
                } else {
                    probe.into = &scratch;
                }
            },
            t.setting->into);
        if (std::string error = take(probe, *t.node, base); !error.empty()) {
            found.emplace_back(t.node->source().begin.line, place(path, t.node->source()) + ": " + error);
        }
    }
    if (!found.empty()) {
        // A stable sort keeps messages from the same line in the order they were found.
        std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        for (auto &[line, message] : found) {
            errors.push_back(std::move(message));
        }
        return false;
    }
    for (const Taken &t : taken) {
        // The command line wins: a value from the file is taken only when its option was not
        // given. take's result is not checked here, because the dry run above already passed.
        if (cmd.count(std::string(t.setting->option)) == 0) {
            take(*t.setting, *t.node, base);
        }
    }
    return true;
}

} // namespace station::cli
