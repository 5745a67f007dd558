// The platform services the dialog asks for, behind one interface so that tests can
// replace them: the open and save file choosers and the message box.
#pragma once

#include <QString>
#include <cstddef>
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
  // changes nothing. For as long as the services live, it starts with the type of file
  // picked last and, when `path` is empty, in the folder of the last file confirmed.
  virtual bool ChooseSourceFile(QWidget* owner, std::string& path, std::string& title,
                                FileFilterList filter) = 0;

  // The save chooser: like ChooseSourceFile, but it asks before an existing file is
  // chosen. It starts with the type `start.filterIndex` of `filter` picked and, when `path`
  // is empty, in `start.folder`; a name without a suffix gets that of the type picked
  // when it is confirmed (or of the starting type, for a type that matches every name).
  struct SaveStart {
    std::string folder;
    std::size_t filterIndex = 0;
  };
  virtual bool ChooseOutputFile(QWidget* owner, std::string& path, std::string& title,
                                FileFilterList filter, const SaveStart& start) = 0;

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
                        FileFilterList filter, const SaveStart& start) override;
  int ShowMessageBox(QWidget* owner, const char* text, const char* caption) override;

 private:
  // What the open chooser was left with.
  QString sourceFolder_;
  qsizetype sourceType_ = -1;  // the type picked, by its place in the list
};

}  // namespace pelmora
