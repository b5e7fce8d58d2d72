// Qt's own texts (message-box buttons, the edit fields' context menu) in the language the window shows.
#pragma once

#include <QString>
#include <cstdint>

namespace quentaris {

// Installs Qt's translation for the language on the application, in place of the one installed before:
// German (1031) and French (1036) have one; English and every other identifier read Qt's built-in English,
// so they remove it. folder holds Qt's .qm files; empty means Qt's own translations folder (Debian:
// qt6-translations-l10n). Returns false when the translation could not be loaded; Qt's texts then stay
// English, which is all a missing package costs.
bool SwitchQtTranslations(uint16_t languageId, const QString& folder = {});

}  // namespace quentaris
