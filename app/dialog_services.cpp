#include "app/dialog_services.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStringList>

#include "app/resources/dialog_resource.h"

namespace pelmora {

namespace {

// A type's patterns as the chooser takes them: "*.*" is every file, and patterns are
// separated by blanks rather than semicolons. The chooser matches letters in either case.
QString NamePattern(const char* pattern) {
  const QString text = QString::fromLatin1(pattern);
  if (text == QLatin1String("*.*")) return QStringLiteral("*");
  return QString(text).replace(QLatin1Char(';'), QLatin1Char(' '));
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

// Which of `types` the chooser names `shown`: its selected type and the type it signals
// are the whole entry, or, with the details hidden, the entry without its last
// parentheses. -1 for none.
qsizetype TypeIndex(const QStringList& types, const QString& shown) {
  for (qsizetype i = 0; i < types.size(); ++i) {
    if (types[i] == shown || types[i].startsWith(shown + QLatin1String(" ("))) return i;
  }
  return -1;
}

// The suffix of a type's first pattern ("*.qcif": "qcif"); empty for every file.
QString PatternSuffix(const FileFilter& entry) {
  const QString first = NamePattern(entry.pattern).section(QLatin1Char(' '), 0, 0);
  return first.startsWith(QLatin1String("*.")) ? first.mid(2) : QString();
}

void PrepareChooser(QFileDialog& chooser, const std::string& path, const QString& folder,
                    FileFilterList filter) {
  chooser.setFileMode(QFileDialog::AnyFile);
  chooser.setOption(QFileDialog::HideNameFilterDetails);
  chooser.setNameFilters(NameFilters(filter));
  if (!path.empty()) {
    chooser.selectFile(QFile::decodeName(path.c_str()));
  } else if (!folder.isEmpty()) {
    chooser.setDirectory(folder);
  }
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
  PrepareChooser(chooser, path, sourceFolder_, filter);
  const QStringList types = NameFilters(filter);
  if (sourceType_ >= 0 && sourceType_ < types.size()) chooser.selectNameFilter(types[sourceType_]);
  bool confirmed = false;
  while (!confirmed && chooser.exec() == QDialog::Accepted) {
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
    sourceFolder_ = QFileInfo(chosen).absolutePath();
    confirmed = true;
  }
  sourceType_ = TypeIndex(types, chooser.selectedNameFilter());
  return confirmed;
}

bool QtDialogServices::ChooseOutputFile(QWidget* owner, std::string& path, std::string& title,
                                        FileFilterList filter, const SaveStart& start) {
  QFileDialog chooser(owner, QStringLiteral("Save As"));
  chooser.setAcceptMode(QFileDialog::AcceptSave);  // asks before an existing file is replaced
  PrepareChooser(chooser, path, QFile::decodeName(start.folder.c_str()), filter);
  const std::size_t startIndex = start.filterIndex < filter.size() ? start.filterIndex : 0;
  const QString startSuffix = filter.empty() ? QString() : PatternSuffix(filter[startIndex]);
  const QStringList types = NameFilters(filter);
  if (!types.isEmpty()) chooser.selectNameFilter(types.value(static_cast<qsizetype>(startIndex)));
  chooser.setDefaultSuffix(startSuffix);
  // The suffix follows the type picked; a type for every file keeps the starting one.
  QObject::connect(&chooser, &QFileDialog::filterSelected, &chooser, [&](const QString& type) {
    const qsizetype index = TypeIndex(types, type);
    const QString suffix =
        index < 0 ? QString() : PatternSuffix(filter[static_cast<std::size_t>(index)]);
    chooser.setDefaultSuffix(suffix.isEmpty() ? startSuffix : suffix);
  });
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
