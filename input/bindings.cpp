/*
 * Turns the bindings text into Bindings values and back, and moves that text between memory and
 * disk. Loading reads the whole file and hands it to Bindings::parse, which starts from the
 * defaults and overrides one slot or setting per good line, so a partial file still gives a
 * complete set. Saving runs the other way: Bindings::write produces the text and
 * save_bindings_file puts it in a temporary file that is renamed over the target. The order of
 * kControls ties the parts together, since its index selects the slot in all four binding arrays.
 */
#include "input/bindings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/user_files.h"

namespace quarl::host {
namespace {

struct ControlInfo {
    const char* name;
    const char* label;
};

// An entry's position is the control's index in the binding arrays, so reordering this table also
// means reordering the key, button and axis lists in Bindings::defaults. The first string is what
// the file holds; renaming one turns lines in existing files into unknown controls.
constexpr std::array<ControlInfo, kControlCount> kControls{{
    {"a", "A"},
    {"b", "B"},
    {"x", "X"},
    {"y", "Y"},
    {"start", "START"},
    {"dpad_up", "D-PAD UP"},
    {"dpad_down", "D-PAD DOWN"},
    {"dpad_left", "D-PAD LEFT"},
    {"dpad_right", "D-PAD RIGHT"},
    {"ltrigger", "L TRIGGER"},
    {"rtrigger", "R TRIGGER"},
    {"stick_up", "STICK UP"},
    {"stick_down", "STICK DOWN"},
    {"stick_left", "STICK LEFT"},
    {"stick_right", "STICK RIGHT"},
}};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Matches the whole name, case included: "dpad_up" gives 5, "DPAD_UP" gives -1.
int control_index(std::string_view name) {
    for (std::size_t i = 0; i < kControlCount; ++i)
        if (name == kControls[i].name) return static_cast<int>(i);
    return -1;
}

Binding make(BindingKind kind, const char* name, s32 direction = 1) { return Binding{kind, name, direction}; }

// The standard string-to-int reading: leading blanks and a sign, digits,
// anything after them ignored; false without digits or outside 32 bits.
bool read_int(std::string_view text, s32& out) {
    const std::string copy(text);
    const char* begin = copy.c_str();
    char* end = nullptr;
    // strtoll reports overflow through errno and does not clear it on success, so an old ERANGE
    // would otherwise reject a good number.
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return false;
    if (value < INT32_MIN || value > INT32_MAX) return false;
    out = static_cast<s32>(value);
    return true;
}

void add_error(std::string* error, std::size_t line, const std::string& text) {
    if (error) *error += "line " + std::to_string(line) + text + "\n";
}

void write_section(std::string& out, const char* name, const BindingArray& first, const BindingArray& second) {
    out += "\n[";
    out += name;
    out += "]\n";
    // Main slots are written even when empty: "a = " makes parse clear the slot, while a missing
    // line would bring the default back on the next load.
    for (std::size_t i = 0; i < kControlCount; ++i)
        out += std::string(kControls[i].name) + " = " + first[i].format() + "\n";
    for (std::size_t i = 0; i < kControlCount; ++i)
        if (second[i].kind != BindingKind::none)
            out += std::string(kControls[i].name) + ".2 = " + second[i].format() + "\n";
}

}  // namespace

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

const char* control_name(std::size_t index) { return index < kControlCount ? kControls[index].name : ""; }
const char* control_label(std::size_t index) { return index < kControlCount ? kControls[index].label : ""; }

bool Binding::parse(std::string_view text, Binding& out) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view prefix = text.substr(0, colon);
    std::string_view rest = text.substr(colon + 1);
    if (rest.empty()) return false;
    if (prefix == "key") {
        out = Binding{BindingKind::key, std::string(rest), 1};
        return true;
    }
    if (prefix == "button") {
        out = Binding{BindingKind::button, std::string(rest), 1};
        return true;
    }
    if (prefix == "axis") {
        // The sign is the last character and is required: "axis:lefty-" gives the name "lefty" and
        // direction -1, while "axis:lefty" is refused. A lone sign leaves no name and is refused
        // too.
        const char sign = rest.back();
        if (sign != '+' && sign != '-') return false;
        rest.remove_suffix(1);
        if (rest.empty()) return false;
        out = Binding{BindingKind::axis, std::string(rest), sign == '-' ? -1 : 1};
        return true;
    }
    return false;
}

// Gives the text that parse reads back. An unbound slot gives an empty string, which
// Bindings::parse takes as cleared.
std::string Binding::format() const {
    switch (kind) {
    case BindingKind::key: return "key:" + name;
    case BindingKind::button: return "button:" + name;
    case BindingKind::axis: return "axis:" + name + (direction < 0 ? "-" : "+");
    case BindingKind::none: break;
    }
    return {};
}

std::string Binding::display_text() const {
    switch (kind) {
    case BindingKind::none: return "--";
    case BindingKind::axis: return upper(name) + (direction < 0 ? " -" : " +");
    default: return upper(name);
    }
}

bool Binding::operator==(const Binding& other) const {
    if (kind != other.kind || name != other.name) return false;
    // Direction matters only for an axis, so two keys of the same name are equal whatever their
    // directions hold.
    return kind != BindingKind::axis || direction == other.direction;
}

Bindings Bindings::defaults() {
    using K = BindingKind;
    Bindings b;
    // The arrow keys appear twice, at 5 to 8 for the D-pad and at 11 to 14 for the stick, so by
    // default one arrow key is bound to both.
    const char* keys[kControlCount] = {"Z",     "X", "A", "S",  "Return", "Up",   "Down", "Left",
                                       "Right", "Q", "W", "Up", "Down",   "Left", "Right"};
    for (std::size_t i = 0; i < kControlCount; ++i) b.keyboard[i] = make(K::key, keys[i]);
    const char* buttons[9] = {"a", "b", "x", "y", "start", "dpup", "dpdown", "dpleft", "dpright"};
    for (std::size_t i = 0; i < 9; ++i) b.gamepad[i] = make(K::button, buttons[i]);
    b.gamepad[9] = make(K::axis, "lefttrigger", 1);
    b.gamepad[10] = make(K::axis, "righttrigger", 1);
    // SDL's vertical stick axis grows downwards, so up, at index 11, is the negative direction.
    b.gamepad[11] = make(K::axis, "lefty", -1);
    b.gamepad[12] = make(K::axis, "lefty", 1);
    b.gamepad[13] = make(K::axis, "leftx", -1);
    b.gamepad[14] = make(K::axis, "leftx", 1);
    b.deadzone = 20;
    b.trigger_ramp = true;
    return b;
}

// Goes through the text once, carrying the current section from line to line. A later line for the
// same slot or setting replaces an earlier one, and a bad line leaves the value as it was.
Bindings Bindings::parse(std::string_view text, std::string* error) {
    Bindings b = defaults();
    enum class Section { none, keyboard, gamepad } section = Section::none;
    std::size_t line_number = 0;
    while (true) {
        const std::size_t end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        ++line_number;
        const std::string_view line = trim(raw);
        if (!line.empty() && line[0] != '#') {
            if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
                const std::string_view name = trim(line.substr(1, line.size() - 2));
                if (name == "keyboard") {
                    section = Section::keyboard;
                } else if (name == "gamepad") {
                    section = Section::gamepad;
                } else {
                    // Leaves the previous section, so that lines under an unknown header do not
                    // change its slots.
                    section = Section::none;
                    add_error(error, line_number, ": unknown section [" + std::string(name) + "]");
                }
            } else if (const std::size_t eq = line.find('='); eq == std::string_view::npos) {
                add_error(error, line_number, ": not a setting");
            } else {
                const std::string_view key = trim(line.substr(0, eq));
                const std::string_view value = trim(line.substr(eq + 1));
                if (section == Section::none) {
                    // Accepted with any value and not stored; the branch keeps the version line
                    // that write emits from being reported as unknown.
                    if (key == "version") {
                    } else if (key == "deadzone") {
                        s32 v = 0;
                        // A number out of range is clamped without a message: -5 gives 0 and 120
                        // gives 90.
                        if (read_int(value, v))
                            b.deadzone = v < 0 ? 0 : v > 90 ? 90 : v;
                        else
                            add_error(error, line_number, ": deadzone is not a number: " + std::string(value));
                    } else if (key == "trigger_ramp") {
                        // Only the single character 0 turns the ramp off; any other value, an
                        // empty one included, turns it on.
                        b.trigger_ramp = !(value.size() == 1 && value[0] == '0');
                    } else {
                        add_error(error, line_number, ": unknown setting " + std::string(key));
                    }
                } else {
                    std::string_view control = key;
                    bool second = false;
                    // The size test keeps at least one character before the suffix: "a.2" is the
                    // second slot of "a", while ".2" alone stays whole and is reported as unknown.
                    if (control.size() >= 3 && control.ends_with(".2")) {
                        control.remove_suffix(2);
                        second = true;
                    }
                    const int index = control_index(control);
                    if (index < 0) {
                        add_error(error, line_number, ": unknown control " + std::string(key));
                    } else {
                        BindingArray& slots = section == Section::keyboard ? (second ? b.keyboard_second : b.keyboard)
                                                                           : (second ? b.gamepad_second : b.gamepad);
                        Binding parsed;
                        // An empty value unbinds the slot; an unreadable one keeps what was there,
                        // the default or an earlier line's binding.
                        if (value.empty())
                            slots[static_cast<std::size_t>(index)] = Binding{};
                        else if (Binding::parse(value, parsed))
                            slots[static_cast<std::size_t>(index)] = std::move(parsed);
                        else
                            add_error(error, line_number, ": cannot read binding " + std::string(value));
                    }
                }
            }
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return b;
}

std::string Bindings::write() const {
    std::string out;
    out += "# quarlon input bindings. Rewritten whenever they change in the UI.\n";
    out += "# Physical inputs are SDL's own names, so this file survives an SDL upgrade.\n";
    // These settings must come before the first section header, because inside a section parse
    // takes each key for a control name.
    out += "version = 1\n";
    out += "deadzone = " + std::to_string(deadzone) + "\n";
    out += std::string("trigger_ramp = ") + (trigger_ramp ? "1" : "0") + "\n";
    write_section(out, "keyboard", keyboard, keyboard_second);
    write_section(out, "gamepad", gamepad, gamepad_second);
    return out;
}

Bindings load_bindings_file(const std::string& path, std::FILE* out, std::FILE* err) {
    if (path.empty()) return Bindings::defaults();
    const platform::FileCheck check = platform::check_file(path);
    if (check.state == platform::FileState::not_regular) {
        std::fprintf(err, "bindings %s: not a regular file: the default bindings apply\n", path.c_str());
        return Bindings::defaults();
    }
    // Not blocking, and checked once open: a FIFO swapped in since the check
    // must not hold the program up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Bindings::defaults();
    struct stat st {};
    // The type is tested on the open descriptor, so it describes the very file that will be read.
    // On success the stream owns fd and fclose closes it; if f is null, fd is still open and has
    // to be closed by hand.
    std::FILE* f = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::fdopen(fd, "rb") : nullptr;
    if (!f) {
        ::close(fd);
        return Bindings::defaults();
    }
    std::string text;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    // A read error discards what was read, since half a file would silently mix the user's
    // bindings with defaults.
    if (failed) return Bindings::defaults();
    std::string errors;
    Bindings b = Bindings::parse(text, &errors);
    if (!errors.empty()) std::fprintf(err, "%s:\n%s", path.c_str(), errors.c_str());
    std::fprintf(out, "bindings: %s\n", path.c_str());
    if (check.state == platform::FileState::read_only)
        std::fprintf(err, "bindings %s: the file is read-only: changes are kept for this run only\n", path.c_str());
    return b;
}

bool save_bindings_file(const std::string& path, const Bindings& bindings, std::FILE* out, std::FILE* err) {
    if (path.empty()) {
        std::fprintf(out, "bindings changed for this run only: no file to save them in\n");
        return false;
    }
    auto refuse = [&](const std::string& why) {
        std::fprintf(err, "cannot write the bindings to %s: %s\n", path.c_str(), why.c_str());
        return false;
    };
    // The rename would replace a file the user made read-only, or a FIFO or
    // folder standing in its place.
    const platform::FileCheck check = platform::check_file(path);
    if (check.state == platform::FileState::read_only || check.state == platform::FileState::not_regular)
        return refuse(platform::refusal_text(check));
    // The per-user folder is made on the first save; folders the user names
    // are the user's to make.
    platform::make_user_folder_for(path);
    // The temporary sits in the target's folder so the rename stays on one
    // file system and replaces the old file in one step.
    const std::string temp = path + ".tmp" + std::to_string(static_cast<long long>(getpid()));
    const std::string text = bindings.write();
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) return refuse(std::strerror(errno));
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Each call stands before "&& ok" so that it runs even after an earlier failure; fclose in
    // particular has to run to release the stream. fsync comes before the rename so that the new
    // contents reach the disk before they take over the target's name.
    ok = std::fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    // Copied here because fclose and remove can change errno; if it is 0, EIO stands in as the
    // reason.
    int e = errno;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::remove(temp.c_str());
        return refuse(std::strerror(e ? e : EIO));
    }
    // Until this succeeds the old file is untouched. On failure errno is saved before remove can
    // change it.
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        e = errno;
        std::remove(temp.c_str());
        return refuse(std::strerror(e));
    }
    std::fprintf(out, "bindings saved to %s\n", path.c_str());
    return true;
}

}  // namespace quarl::host
