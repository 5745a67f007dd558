// The file a command reads: INPUT itself, or for INPUT "-" standard input, spooled to an
// unlinked temporary file (or, when standard input is a regular file already, that file)
// so that it can be indexed and read again as any file is. A headerless YUV INPUT is
// declared with its size, planes and rate before anything opens it.
#pragma once

#include <string>

#include "avi/avi_source.h"
#include "cli/console_presenter.h"
#include "cli/options.h"

namespace pelmora::cli {

// The path to open for INPUT, empty when standard input cannot be read or spooled (the
// reason is printed).
std::string PrepareInput(const Options& options, ConsolePresenter& presenter);

// Why a headerless INPUT that the source could not open holds no frame: empty, or
// shorter than one frame; empty when it is neither, or no headerless INPUT.
std::string RawInputProblem(const Options& options, const std::string& path);

// A headerless INPUT whose length is no whole number of frames ends in a frame cut short:
// it counts as a frame, one that cannot be read, so that a run that reaches it fails
// there after the whole frames. Adds it to the source's length.
void CountCutShortFrame(const Options& options, const std::string& path, AviSource& source);

}  // namespace pelmora::cli
