// Where the program keeps its per-user files, and what it may do with a file
// it is about to read or replace there (or anywhere the user points it).
#pragma once

#include <string>

namespace quarl::platform {

enum class UserFolder {
    config,  // settings, bindings, memory cards, mods, texture packs
    data,    // crash dumps
    cache,   // files the program can always make again (the pipeline cache)
};

// The base folder for that kind of file, without a trailing slash: APPDATA
// when it is set and not empty (the per-user folder where that is the rule);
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

// What stands at a path the program reads and may replace.
enum class FileState {
    absent,       // nothing there (it may be created)
    writable,     // a regular file the user may replace
    read_only,    // a regular file the user cannot, or chose not to, write
    not_regular,  // a folder, FIFO, device or socket: never opened as a file
    unknown,      // its status cannot be read (a folder on the way is missing
                  // or closed); `error` holds errno
};

struct FileCheck {
    FileState state = FileState::absent;
    int error = 0;
};

// Follows links, as opening the path does. A file that carries no write
// permission bit at all counts as read-only even for a user (root) whom the
// system would let write it: its owner marked it so.
FileCheck check_file(const std::string& path);

// The reason a file in that state cannot be replaced, for messages; empty
// for absent and writable.
std::string refusal_text(const FileCheck& check);

}  // namespace quarl::platform
