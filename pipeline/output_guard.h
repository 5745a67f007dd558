// Guards of the output file, shared by the dialog and pelmora-convert: the output is never
// the open source file, however it is named, and a run writes only into the file that
// is still where it was chosen.
#pragma once

#include <cstdio>
#include <string>

#include "avi/avi_source.h"
#include "pipeline/run_reporter.h"

namespace pelmora {

// True when the source is open and `outputPath` names an existing file that is the
// source's file: the same device and inode, so the same path, a symbolic or hard link,
// or a path such as "./a/../a.avi".
bool IsSourceFile(const AviSource& source, const std::string& outputPath);
// The same for an open stream, such as standard output redirected onto the source.
bool IsSourceFile(const AviSource& source, std::FILE* output);

// Reports that the output would be the source file: "Save File Error" with "Can't save
// over the source file!".
void ReportSourceAsOutput(RunReporter& reporter);

// True when `outputPath` names something that exists and is not a regular file: a FIFO,
// a device, a directory or a socket. The dialog writes only into regular files, so that
// choosing one can't block its window.
bool NamesOtherThanRegularFile(const std::string& outputPath);

// Opens `outputPath` for writing as "wb" does (created, or emptied), as a regular file
// only: the open never waits (for a FIFO's reader, say), and anything that turns out not
// to be a regular file is closed again untouched and gives null.
std::FILE* OpenRegularOutput(const std::string& outputPath);

// True while `outputFile` is still the file at `outputPath`: not removed (with its folder,
// say), renamed or replaced since it was opened. Writing on into a file that has no name
// left would end in a run reported complete and no file.
bool OutputStillThere(std::FILE* outputFile, const std::string& outputPath);

}  // namespace pelmora
