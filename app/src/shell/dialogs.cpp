// Native open, save and message dialogs. Each shows without blocking the main loop and answers when it closes.

#include <filesystem>

#include "gtk_shell.hpp"

namespace zarvo_app::shell {

namespace {

// Each filter gets its own glob patterns. Extensions come without a dot, so "png" becomes "*.png",
// while a bare "*" is passed through to match every file, including names without a dot.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& ext : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, ext == "*" ? "*" : ("*." + ext).c_str());
    }
    // The chooser takes over the filter's floating reference, so nothing here needs to unref it.
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
}

// GTK hands over both the list and its strings. Each string is copied into the vector before it is
// freed, and the list nodes go last. With nothing selected the list is null and the result is
// empty.
std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = files; item; item = item->next) {
    paths.emplace_back(static_cast<char*>(item->data));
    g_free(item->data);
  }
  g_slist_free(files);
  return paths;
}

// Keeps a native chooser alive until its response arrives.
template <class Done>
void run_chooser(GtkFileChooserNative* chooser, Done done) {
  // Gives the callback a heap address that outlives this function, since the response comes after
  // run_chooser has returned.
  struct Pending {
    Done done;
  };
  auto pending = std::make_unique<Pending>(Pending{std::move(done)});
  // Ownership of Pending passes to the signal connection, whose notify deletes it when the handler
  // goes away. The callback runs before the dialog is destroyed because it still reads the
  // selection from it. The unref then drops the reference obtained when the chooser was created.
  // Any response other than ACCEPT counts as a cancel.
  g_signal_connect_data(
      chooser, "response",
      G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        p->done(dialog, response == GTK_RESPONSE_ACCEPT);
        gtk_native_dialog_destroy(dialog);
        g_object_unref(dialog);
      }),
      pending.release(), [](gpointer data, GClosure*) { std::unique_ptr<Pending> owned(static_cast<Pending*>(data)); },
      G_CONNECT_DEFAULT);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

class GtkDialogs : public Dialogs {
 public:
  explicit GtkDialogs(std::shared_ptr<Widgets> widgets) : widgets_(std::move(widgets)) {}

  void open(OpenDialogOptions options, PathsDone done) override {
    // The closure owns its options and callback and shares widgets_, so it depends on neither the
    // caller's arguments nor this object when it runs.
    on_main([widgets = widgets_, options = std::move(options), done = std::move(done)] {
      const auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
      // Null button labels select GTK's default ones.
      GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
          options.title ? options.title->c_str() : nullptr, widgets->window, action, nullptr, nullptr);
      auto* file_chooser = GTK_FILE_CHOOSER(chooser);
      gtk_file_chooser_set_select_multiple(file_chooser, options.multiple ? TRUE : FALSE);
      if (options.default_path) gtk_file_chooser_set_current_folder(file_chooser, options.default_path->c_str());
      add_filters(file_chooser, options.filters);
      // done is copied, not moved, because captures are const inside a non-mutable lambda. A
      // cancel answers nullopt, whereas acceptance passes on the whole vector.
      run_chooser(chooser, [done](GtkNativeDialog* dialog, bool accepted) {
        if (!accepted) return done(std::nullopt);
        done(chosen_paths(GTK_FILE_CHOOSER(dialog)));
      });
    });
  }

  void save(SaveDialogOptions options, PathDone done) override {
    on_main([widgets = widgets_, options = std::move(options), done = std::move(done)] {
      GtkFileChooserNative* chooser =
          gtk_file_chooser_native_new(options.title ? options.title->c_str() : nullptr, widgets->window,
                                      GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
      auto* file_chooser = GTK_FILE_CHOOSER(chooser);
      gtk_file_chooser_set_do_overwrite_confirmation(file_chooser, TRUE);
      if (options.default_path) {
        // Splits the suggestion into folder and name: "/home/a/report.txt" opens "/home/a" with
        // "report.txt" filled in. A plain "report.txt" has no parent, so the folder is left alone.
        const std::filesystem::path path(*options.default_path);
        if (path.has_parent_path()) {
          gtk_file_chooser_set_current_folder(file_chooser, path.parent_path().c_str());
        }
        gtk_file_chooser_set_current_name(file_chooser, path.filename().c_str());
      }
      add_filters(file_chooser, options.filters);
      run_chooser(chooser, [done](GtkNativeDialog* dialog, bool accepted) {
        if (!accepted) return done(std::nullopt);
        auto paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
        // Guards front(), which is undefined on an empty vector; an accepted dialog without a path
        // is answered like a cancel.
        if (paths.empty()) return done(std::nullopt);
        done(paths.front());
      });
    });
  }

  void message(MessageDialogOptions options, std::function<void()> done) override {
    on_main([widgets = widgets_, options = std::move(options), done = std::move(done)] {
      // Kinds other than error and warning fall through to the info style.
      const GtkMessageType type = options.kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                                  : options.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                                         : GTK_MESSAGE_INFO;
      // The text goes through "%s" so that a percent sign in it is shown literally instead of
      // being read as a format.
      GtkWidget* dialog = gtk_message_dialog_new(widgets->window, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                                 options.message.c_str());
      // The dialog is built with no buttons so that this one can carry a custom label. The
      // underscore in "_OK" marks the keyboard mnemonic.
      gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label ? options.ok_label->c_str() : "_OK",
                            GTK_RESPONSE_OK);
      if (options.title) gtk_window_set_title(GTK_WINDOW(dialog), options.title->c_str());
      auto pending = std::make_unique<std::function<void()>>(done);
      // The response code is ignored, so closing the window calls done just as the button does.
      // Destroying the dialog afterwards drops the handler, and the notify frees the heap copy of
      // done.
      g_signal_connect_data(
          dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
            gtk_widget_destroy(GTK_WIDGET(d));
          }),
          pending.release(),
          [](gpointer data, GClosure*) {
            std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(data));
          },
          G_CONNECT_DEFAULT);
      gtk_widget_show(dialog);
    });
  }

 private:
  std::shared_ptr<Widgets> widgets_;
};

}  // namespace

std::unique_ptr<Dialogs> make_dialogs(std::shared_ptr<Widgets> widgets) {
  return std::make_unique<GtkDialogs>(std::move(widgets));
}

}  // namespace zarvo_app::shell
