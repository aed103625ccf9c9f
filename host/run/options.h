// The program's command line: one value per option, the parser with its
// checks and the usage text.
#pragma once

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/present_choice.h"
#include "runtime/types.h"

namespace quarl::host {

// Every option of the entry, declared by its row in options.inc. The record
// lives in main's scope for the whole run: run hooks keep references into it.
struct Options {
#define OPTION(type, field, initial, ...) type field = initial;
#define OPTION_NO_FIELD(...)
#define USAGE_LINES(...)
#include "host/run/options.inc"
#undef OPTION
#undef OPTION_NO_FIELD
#undef USAGE_LINES
    // The fields of the options that write two.
    u32 width = 0, height = 0;  // --resolution; 0x0 = not given
    u64 write_log_first = 0;    // --write-log-range
    u64 write_log_count = 0;    // 0 means 1,000,000
};

// How an option's argument is read into its field.
enum class OptionValue : u8 {
    flag,      // takes no argument: the field becomes true
    help,      // takes no argument: the usage text, and the run ends
    text,      // the argument as a string
    argument,  // the argument's own pointer
    // Numbers are read whole (read_whole_number).
    u64_base0,     // base 0 (0x hexadecimal, a leading 0 octal)
    u32_base0,     // base 0, at most 32 bits
    u32_base10,    // base 10, at most 32 bits
    percent,       // base 10 with a sign, clamped to 0..100
    real,          // a float
    path_list,     // appended to a list of folders
    frame_list,    // N[,N...] added to a set of frame numbers
    present_path,  // a path's name
    present_mode,  // a mode's name; an unknown one ends the run
    resolution,    // WxH into width and height; a bad size ends the run
    log_range,     // F[:N] into write_log_first and write_log_count
};

// An option of the table as the tests see it: its name and how its
// argument is read.
struct OptionName {
    const char* name;
    OptionValue value;
};

// Every option the entry takes, in the order of the table.
std::vector<OptionName> option_names();

// "vulkan" and "dxgi" name their paths, anything else (or null) is unnamed;
// also the reading of QUARL_PRESENT_PATH.
platform::PresentPath present_path_named(const char* text);

// The entry's own option of that name takes a value (the argument after it).
bool option_takes_value(std::string_view name);

// Reads text as one whole number of at most max: digits only (with base
// 0, "0x" hexadecimal and a leading "0" octal), no blank, sign, point or
// exponent, nothing after them. False, with out unchanged, otherwise.
bool read_whole_number(std::string_view text, u64 max, u64& out, int base = 0);

// Parses argv[1..argc) into opts (which holds the defaults on entry, with
// present_path already taken from the environment) and makes the checks after
// parsing except --list-gpus, which the caller acts on. Returns -1 to go on,
// or the exit status to end with. Messages go to out (usage for --help) and
// err (everything else).
int parse_options(int argc, char** argv, Options& opts, FILE* out, FILE* err);

// The checks that follow --list-gpus: --config given and --scale in range.
int check_options(const Options& opts, FILE* err);

// The entry's usage text with its %s replaced by program, followed by every
// registered extension's usage lines.
void print_usage(const char* program, FILE* stream);

// The usage text itself, as a printf format.
const char* usage_format();

}  // namespace quarl::host
