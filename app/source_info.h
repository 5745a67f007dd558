// The information block of a loaded source: its file title and stream facts, appended
// to the Information box after every successful load. The dialog and the command-line
// tool's --info print it with this one function.
#pragma once

#include <string>

#include "avi/avifile.h"

namespace pelmora {

// The file name without its folder: everything after the last '/'.
std::string FileTitle(const std::string& path);

// Appends the title line, Width, Heigth, Scale, Rate and Length lines and the hyphen
// line to the Information box. Width and height are the stored right and bottom edges
// of rcFrame; every number is shown as signed decimal.
void AppendSourceInfo(const std::string& title, const AVISTREAMINFOA& streamInfo);

}  // namespace pelmora
