// pid_file.h - the pid file, locked for the life of the process.
//
// lock() opens or creates the file without following a symbolic link in
// its last part, refuses a file with more than one link, and takes an exclusive flock(2) on it without waiting.
// The lock is the truth about the file: while a bmimilter holds it, a
// second one on the same file refuses to start (and reads the pid to name
// it); a file that no process holds was left by one that died, whatever
// pid it names, and is taken over.  The lock belongs to the open file, so
// it goes with the descriptor through the daemon's forks; write() puts the
// id of the process that serves.
//
// The object removes the file when it goes, if the path still names the
// file it locked.  When it may not remove it (bmimilter serves as --user,
// and the directory is root's), it empties the file instead, so that no
// stale pid is left in it.
#pragma once

#include <string>

#include "mtahost.hpp"

namespace bmimilter {

class PidFile {
public:
    PidFile() = default;
    ~PidFile();
    PidFile(const PidFile &) = delete;
    PidFile &operator=(const PidFile &) = delete;

    // Opens and locks `path`; false with `*error` when it is a symbolic
    // link, no regular file or a file of several links, cannot be opened,
    // or another process holds
    // it ("... is held by the bmimilter with pid N").
    bool lock(const std::string &path, std::string *error);
    // Replaces the file's text with this process's id.
    bool write(std::string *error);

private:
    std::string path_;
    mtahost::Descriptor file_;
};

} // namespace bmimilter
