// Argument-vector helpers of the launch rewriting, and the host options
// derived from the texture and sound settings. Options match whole
// elements, exactly; an option's value is the element after it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace torvane {

using Args = std::vector<std::string>;

// Some element, element 0 included, equals name.
bool has_option(const Args& args, const char* name);
// From element 1: the element after the first `name` that has one; else "".
std::string option_value(const Args& args, const char* name);
// Removes every `name` from element 1 on with up to `values` elements after it.
void remove_option(Args& args, const char* name, unsigned values);
// The running program's folder; else argv0's, made absolute; else the
// current directory.
std::filesystem::path program_dir(const std::string& argv0);
// Read as the host reads its command line: the index of the last element
// when it is an option that takes a value (the host's or the port's own)
// and nothing follows it; 0 when there is none.
std::size_t option_without_value(const Args& args);
// "W:H" with both above 0: W / H; else 0.
float parse_ratio(const std::string& text);
// This build has no launcher window: a screenshot request ends the program
// with status 1 and a message; otherwise nothing happens.
void run_launcher(Args& args, const std::string& screenshot, const std::string& screen, const std::string& size);

// --texture-pack and --dump-textures from the settings; `folder` is the
// settings file's folder. Each only when the user did not give it.
void apply_texture_settings(Args& args, const std::filesystem::path& folder);
// --rumble, --volume, --soft-clip and --mod from the settings; a mod name is
// a folder inside `folder`/mods (an absolute name, or one with "..", is
// refused with a line).
void apply_audio_settings(Args& args, const std::filesystem::path& folder);

}  // namespace torvane
