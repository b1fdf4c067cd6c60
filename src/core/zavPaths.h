// The program folder and the runtime folders laid out beside the program.
//
// Three folders: the data folder ("Login.dat", the per-user folders and the log), the settings folder ("Site.ini",
// "Config.ini", "AVSet.ini", "audioconfig.ini") and the resource folder (pictures, sounds, skin: read-only).
// A build lays the resources beside the executable and keeps data and settings there too; an installed program
// (executable in a bin folder, resources in the share/zavchat folder beside it) keeps data and settings in the
// user's XDG folders.  ZAV_HOME, when set, names the one folder for data and settings.  Per-user folders and files
// are readable by their owner alone.
#pragma once

#include <QString>

// What the choice of folders depends on, gathered from the environment and the file system.
struct TFolderFacts {
  QString zavHome;                  // ZAV_HOME
  QString programDir;               // the folder of the executable
  bool programDirWritable = false;  // this user may create files there
  QString installedShare;  // programDir/../share/zavchat when the resources lie there and not beside the program
  QString xdgConfigHome;   // XDG_CONFIG_HOME
  QString xdgDataHome;     // XDG_DATA_HOME
  QString home;            // HOME
};

// The chosen folders, each absolute, clean and with a trailing "/".
struct TProgramFolders {
  QString data;
  QString config;
  QString resources;
};

// The folder rules: ZAV_HOME first (data and settings), then the program folder when it is writable and the
// program is not installed, otherwise $XDG_DATA_HOME/zavchat and $XDG_CONFIG_HOME/zavchat (a relative or empty
// XDG variable counts as unset: ~/.local/share and ~/.config).  Resources are in installedShare when it is given,
// otherwise beside the program.
TProgramFolders ChooseProgramFolders(const TFolderFacts& facts);
// The facts for a program in programDir, with this process's environment.
TFolderFacts FolderFactsFor(const QString& programDir);
// The facts of this process.
TFolderFacts CurrentFolderFacts();

// The data folder with a trailing "/".
QString ProgramExeDir();
// The settings folder with a trailing "/".
QString ProgramConfigDir();
// The settings folder that goes with a data folder: ProgramConfigDir() for the program's own data folder, the data
// folder itself for any other (a test's or a tool's folder keeps everything together).
QString ConfigDirFor(const QString& dataDir);
// The resource folder with a trailing "/".
QString ProgramResourceDir();
// Creates the data and settings folders when they are missing, each the owner's alone.  False on failure.
bool MakeProgramFolders();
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
