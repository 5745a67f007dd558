// The platform services the dialog asks for, behind one interface so that tests can
// replace them: the open and save file choosers and the message box.
#pragma once

#include <span>
#include <string>

class QWidget;

namespace pelmora {

// One entry of a file chooser's type list: the text shown and its pattern.
struct FileFilter {
  const char* description;
  const char* pattern;
};
using FileFilterList = std::span<const FileFilter>;

class DialogServices {
 public:
  virtual ~DialogServices() = default;

  // The open chooser. Starts with `path`; on confirmation sets `path` to the full path
  // and `title` to the file name without its folder and returns true. A name that does
  // not exist may be confirmed after the user agrees to it. Cancel returns false and
  // changes nothing.
  virtual bool ChooseSourceFile(QWidget* owner, std::string& path, std::string& title,
                                FileFilterList filter) = 0;

  // The save chooser: like ChooseSourceFile, but it asks before an existing file is
  // chosen and adds the suffix "qcif" to a name that has none.
  virtual bool ChooseOutputFile(QWidget* owner, std::string& path, std::string& title,
                                FileFilterList filter) = 0;

  // A modal box with `text` as its message and `caption` as its title, an OK button
  // and no icon. Returns IDOK.
  virtual int ShowMessageBox(QWidget* owner, const char* text, const char* caption) = 0;
};

// The services on QFileDialog and QMessageBox.
class QtDialogServices : public DialogServices {
 public:
  bool ChooseSourceFile(QWidget* owner, std::string& path, std::string& title,
                        FileFilterList filter) override;
  bool ChooseOutputFile(QWidget* owner, std::string& path, std::string& title,
                        FileFilterList filter) override;
  int ShowMessageBox(QWidget* owner, const char* text, const char* caption) override;
};

}  // namespace pelmora
