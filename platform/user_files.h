// Where the program keeps its per-user files, and what it may do with a file
// it is about to read or replace there (or anywhere the user points it).
#pragma once

#include <string>

#include "platform/regular_file.h"

namespace quarl::platform {

enum class UserFolder {
    config,  // settings, bindings, memory cards, mods, texture packs
    data,    // crash dumps
    cache,   // files the program can always make again (the pipeline cache)
};

// The base folder for that kind of file, without a trailing slash: APPDATA
// when it is an absolute path (the per-user folder where that is the rule);
// otherwise $XDG_CONFIG_HOME, $XDG_DATA_HOME or $XDG_CACHE_HOME when it is
// an absolute path, else ~/.config, ~/.local/share or ~/.cache under $HOME
// (or the account's home folder). Empty when no home is known. Never the
// current folder; creates nothing.
std::string user_folder(UserFolder kind);

// Creates `path` and every missing folder above it, each new one with mode
// 0700. True when `path` is a folder afterwards.
bool make_private_folders(const std::string& path);

// Creates the folder that holds `file` (0700, with every missing folder
// above it) when that folder lies inside one of the per-user folders above;
// folders elsewhere are the user's to make. True when the folder exists
// afterwards.
bool make_user_folder_for(const std::string& file);

// A file an older version kept at `before`, in a folder it used then, that
// is now read from `now`: true when `before` is a file and nothing is at
// `now` yet, so the user can be told where the file is read from now.
// Nothing is moved.
bool left_at_former_place(const std::string& before, const std::string& now);

}  // namespace quarl::platform
