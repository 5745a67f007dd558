/*
 * Cuts a path down to its title and prints a stream's header values to the Information box.
 */
#include "app/source_info.h"

#include "app/messages.h"

namespace pelmora {

std::string FileTitle(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  // A path that ends in '/' gives an empty title.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void AppendSourceInfo(const std::string& title, const AVISTREAMINFOA& streamInfo) {
  // Passed as an argument, so a '%' in the title is not read as a format.
  AppendText(LogBox::Information, "%s%s", title.c_str(), "\n");
  AppendText(LogBox::Information, "Width:%d\n", streamInfo.rcFrame.right);
  AppendText(LogBox::Information, "Heigth:%d\n", streamInfo.rcFrame.bottom);
  // A value of 2^31 or more prints as negative: 4294967295 shows as -1.
  AppendText(LogBox::Information, "Scale:%d\n", static_cast<int>(streamInfo.dwScale));
  AppendText(LogBox::Information, "Rate:%d\n", static_cast<int>(streamInfo.dwRate));
  AppendText(LogBox::Information, "Length:%d\n", static_cast<int>(streamInfo.dwLength));
  AppendText(LogBox::Information, "%s", "---------------------\n");
}

}  // namespace pelmora
