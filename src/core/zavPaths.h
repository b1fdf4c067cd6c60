// The program folder and the runtime folders laid out beside the program.
#pragma once

#include <QString>

// The program folder with a trailing "/": the folder named by ZAV_HOME when it is set, otherwise the folder of
// the executable.
QString ProgramExeDir();
// The same without the trailing "/".
QString WithoutTrailingSlash(const QString& dir);
// dir + relative, where a name that does not exist as spelled is looked up again without regard to case, part by
// part ("picture/Emotion" finds "Picture/emotion"); the spelled path when nothing matches.
QString ResolveProgramPath(const QString& dir, const QString& relative);
