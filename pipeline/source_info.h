// The information block of a loaded source as text: its file title and stream facts,
// which the dialog appends to the Information box after every successful load and the
// command-line tool's --info prints.
#pragma once

#include <string>
#include <vector>

#include "avi/avifile.h"

namespace pelmora {

// The file name without its folder: everything after the last '/'.
std::string FileTitle(const std::string& path);

// The title line, Width, Heigth, Scale, Rate and Length lines and the hyphen line, each
// ending in its line feed. Width and height are the stored right and bottom edges of
// rcFrame; every number is shown as signed decimal.
std::vector<std::string> SourceInfoLines(const std::string& title,
                                         const AVISTREAMINFOA& streamInfo);

}  // namespace pelmora
