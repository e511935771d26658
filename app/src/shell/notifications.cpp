// Desktop notifications: the freedesktop notification service on the D-Bus session bus.

#include <mutex>

#include "gtk_shell.hpp"

namespace zarvo_app::shell {

namespace {

// Keeps one bus connection for the object's life. The other methods go through bus(), where null
// means that nothing can be sent right now.
class DbusNotifications : public Notifications {
 public:
  // The freedesktop service asks for no permission: it is granted when the session bus can be reached.
  bool permission_granted() override { return bus() != nullptr; }

  // Shows no prompt: it repeats the bus check, so a "denied" can become "granted" on a later call
  // once the bus can be reached.
  std::string request_permission() override { return permission_granted() ? "granted" : "denied"; }

  // Without a bus the notification is dropped silently. The call is asynchronous, so the service's
  // answer is not waited for and a failure never reaches the caller.
  void notify(const std::string& title, const std::string& body) override {
    GDBusConnection* connection = bus();
    if (!connection) return;
    GVariantBuilder actions;
    // Both containers are sent empty, yet the signature needs them. g_variant_new consumes the
    // builders, so they are not cleared here.
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_dbus_connection_call(connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susssasa{sv}i)", "Zarvo", 0u, "", title.c_str(), body.c_str(), &actions,
                                         &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           [](GObject* source, GAsyncResult* result, gpointer) {
                             // Finishing yields either a reply or an error, owned by this
                             // callback; both are only freed.
                             GError* error = nullptr;
                             GVariant* reply =
                                 g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                             if (reply) g_variant_unref(reply);
                             if (error) g_error_free(error);
                           },
                           nullptr);
  }

 private:
  // The lock keeps two threads from connecting at once. A failure leaves connection_ null, so the
  // next call tries again; once set it is never replaced, so the returned pointer outlives the
  // lock.
  GDBusConnection* bus() {
    std::lock_guard lock(mutex_);
    if (!connection_) {
      GError* error = nullptr;
      connection_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
      if (error) g_error_free(error);
    }
    return connection_.get();
  }

  std::mutex mutex_;
  std::unique_ptr<GDBusConnection, GObjectUnref> connection_;
};

}  // namespace

std::unique_ptr<Notifications> make_notifications() { return std::make_unique<DbusNotifications>(); }

}  // namespace zarvo_app::shell
