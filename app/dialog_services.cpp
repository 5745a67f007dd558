#include "app/dialog_services.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStringList>

#include "app/resources/dialog_resource.h"

namespace pelmora {

namespace {

// A pattern as the file system of the original platform matches it: "*.*" is every
// file, and letters match in either case.
QString NamePattern(const char* pattern) {
  const QString text = QString::fromLatin1(pattern);
  if (text == QLatin1String("*.*")) return QStringLiteral("*");
  QString result;
  for (const QChar c : text) {
    if (c.isLetter()) {
      result += QLatin1Char('[') + c.toLower() + c.toUpper() + QLatin1Char(']');
    } else {
      result += c;
    }
  }
  return result;
}

// The chooser shows the descriptions alone (HideNameFilterDetails); the pattern that
// Qt matches with travels in the last parentheses.
QStringList NameFilters(FileFilterList filter) {
  QStringList filters;
  for (const FileFilter& entry : filter) {
    filters << QStringLiteral("%1 (%2)").arg(QString::fromLatin1(entry.description),
                                             NamePattern(entry.pattern));
  }
  return filters;
}

void PrepareChooser(QFileDialog& chooser, const std::string& path, FileFilterList filter) {
  chooser.setFileMode(QFileDialog::AnyFile);
  chooser.setOption(QFileDialog::HideNameFilterDetails);
  chooser.setNameFilters(NameFilters(filter));
  if (!path.empty()) chooser.selectFile(QFile::decodeName(path.c_str()));
}

void TakeChoice(const QString& chosen, std::string& path, std::string& title) {
  path = QFile::encodeName(chosen).toStdString();
  title = QFile::encodeName(QFileInfo(chosen).fileName()).toStdString();
}

}  // namespace

bool QtDialogServices::ChooseSourceFile(QWidget* owner, std::string& path, std::string& title,
                                        FileFilterList filter) {
  QFileDialog chooser(owner, QStringLiteral("Open"));
  chooser.setAcceptMode(QFileDialog::AcceptOpen);
  PrepareChooser(chooser, path, filter);
  while (chooser.exec() == QDialog::Accepted) {
    const QString chosen = chooser.selectedFiles().value(0);
    if (chosen.isEmpty()) continue;
    // A name that does not exist is returned only after the user agrees to it.
    if (!QFileInfo::exists(chosen) &&
        QMessageBox::question(&chooser, QStringLiteral("Open"),
                              QStringLiteral("%1\nThis file does not exist.\nCreate the file?")
                                  .arg(QFileInfo(chosen).fileName())) != QMessageBox::Yes) {
      continue;
    }
    TakeChoice(chosen, path, title);
    return true;
  }
  return false;
}

bool QtDialogServices::ChooseOutputFile(QWidget* owner, std::string& path, std::string& title,
                                        FileFilterList filter) {
  QFileDialog chooser(owner, QStringLiteral("Save As"));
  chooser.setAcceptMode(QFileDialog::AcceptSave);  // asks before an existing file is replaced
  chooser.setDefaultSuffix(QStringLiteral("qcif"));
  PrepareChooser(chooser, path, filter);
  if (chooser.exec() != QDialog::Accepted) return false;
  const QString chosen = chooser.selectedFiles().value(0);
  if (chosen.isEmpty()) return false;
  TakeChoice(chosen, path, title);
  return true;
}

int QtDialogServices::ShowMessageBox(QWidget* owner, const char* text, const char* caption) {
  QMessageBox box(QMessageBox::NoIcon, QString::fromLocal8Bit(caption),
                  QString::fromLocal8Bit(text), QMessageBox::Ok, owner);
  box.exec();
  return IDOK;
}

}  // namespace pelmora
