// What the files that hold the board's state (configuration, registrations,
// users) share: a file that could not be read is kept aside before it is
// written over, and a file renamed into place reaches the disk with its
// folder's entry.
#pragma once

#include <string>

// Keeps path (which could not be read) under "<path>.unreadable", or
// ".unreadable.1" to ".unreadable.9" when that name is taken: a second name
// for the same file where the file system has links, else a copy flushed to
// disk. True with the suffix given, or with it empty when there is no file
// any more; false after logging (as shown) why it could not be kept. Paths
// are taken as they are (callers map them).
bool keep_unreadable_file(const std::string& path, const char* shown, std::string* suffix);

// Flushes the entries of path's folder (a file just renamed into it). 0, or
// -1 with errno set.
int sync_folder_of(const std::string& path);
