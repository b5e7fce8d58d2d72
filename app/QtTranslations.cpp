// Loading and switching the translation of Qt's own texts.
#include "QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

#include "DevContext.h"

namespace quentaris {

namespace {

// The translator installed last; owned by the application, so it goes when the application goes.
QPointer<QTranslator>& Installed() {
  static QPointer<QTranslator> translator;
  return translator;
}

}  // namespace

bool SwitchQtTranslations(uint16_t languageId, const QString& folder) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return false;
  QString name;
  if (languageId == LangGerman) {
    name = QStringLiteral("qtbase_de");
  } else if (languageId == LangFrench) {
    name = QStringLiteral("qtbase_fr");
  }
  const QString dir = folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : folder;

  QPointer<QTranslator>& installed = Installed();
  if (installed) {
    QCoreApplication::removeTranslator(installed);
    delete installed;
  }
  if (name.isEmpty()) return true;
  auto* translator = new QTranslator(app);
  if (!translator->load(name, dir)) {
    delete translator;
    return false;
  }
  QCoreApplication::installTranslator(translator);
  installed = translator;
  return true;
}

}  // namespace quentaris
