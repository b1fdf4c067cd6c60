// The program folder and the runtime folders laid out beside the program.
//
// Two folders: the data folder (settings, "Login.dat", the per-user folders and the log) and the resource folder
// (pictures, sounds, skin: read-only, laid beside the executable by the build).  They are the same folder unless
// ZAV_HOME names another data folder.  Per-user folders and files are readable by their owner alone.
#pragma once

#include <QString>

// The data folder with a trailing "/": the folder named by ZAV_HOME when it is set, otherwise the folder of
// the executable.
QString ProgramExeDir();
// The resource folder with a trailing "/": always the folder of the executable.
QString ProgramResourceDir();
// Creates the folder (and its parents) if needed and makes it the owner's alone (0700).  False on failure.
bool MakePrivateFolder(const QString& path);
// Makes an existing file the owner's alone (0600).  False on failure.
bool MakePrivateFile(const QString& path);
// Files and folders the process creates from now on are its owner's alone (umask 077).
void UsePrivateFileModes();
// The same without the trailing "/".
QString WithoutTrailingSlash(const QString& dir);
// dir + relative, where a name that does not exist as spelled is looked up again without regard to case, part by
// part ("picture/Emotion" finds "Picture/emotion"); the spelled path when nothing matches.
QString ResolveProgramPath(const QString& dir, const QString& relative);
