#include "platform/linux/kiosk_window.h"

namespace vx::platform {

std::optional<std::string> KioskWindow::pick_music_folder() {
  // Parented to the kiosk window so it shows above a full-screen, always-on-top kiosk.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Choose your music folder", window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose",
      "_Cancel");
  if (!chooser) return std::nullopt;
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // Start where music usually is, not in "Recent", which is empty on a kiosk.
  const char* start = g_get_user_special_dir(G_USER_DIRECTORY_MUSIC);
  if (!start || !g_file_test(start, G_FILE_TEST_IS_DIR)) start = g_get_home_dir();
  if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start);
  std::optional<std::string> result;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      // File names are bytes on Linux; the UI gets UTF-8 with bad sequences replaced.
      gchar* utf8 = g_filename_to_utf8(path, -1, nullptr, nullptr, nullptr);
      if (utf8) {
        result = utf8;
        g_free(utf8);
      } else {
        gchar* repaired = g_utf8_make_valid(path, -1);
        result = repaired;
        g_free(repaired);
      }
      g_free(path);
    }
  }
  g_object_unref(chooser);
  return result;
}

}  // namespace vx::platform
