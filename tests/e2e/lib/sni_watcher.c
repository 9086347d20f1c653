// A tray host for the end-to-end tests: owns org.kde.StatusNotifierWatcher on the session
// bus and says that a host is registered, as a desktop panel's watcher does. Items that
// register are listed, nothing is drawn. Prints "ready" once it owns the name; runs until
// it is ended.
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>

// GDBus checks incoming calls against this XML, so `on_call` sees just the two methods, each with
// one string, and `on_get` just the three properties.
static const char kIntrospection[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// Owns its strings. `on_call` appends, `on_get` reads; both run from the main loop, so there is no
// lock.
static GPtrArray* items;

static void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path,
                    const gchar* iface, const gchar* method, GVariant* params,
                    GDBusMethodInvocation* call, gpointer data) {
  (void)data;
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* what = NULL;
    g_variant_get(params, "(&s)", &what);
    // An argument starting with "/" is an object path, so the caller's unique bus name goes in
    // front: ":1.42" and "/StatusNotifierItem" give ":1.42/StatusNotifierItem". Otherwise it is
    // copied, since `what` points into `params`.
    gchar* item = what[0] == '/' ? g_strconcat(sender, what, NULL) : g_strdup(what);
    g_ptr_array_add(items, item);
    g_dbus_connection_emit_signal(bus, NULL, path, iface, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item), NULL);
  }
  // Also the whole handling of `RegisterStatusNotifierHost`: each call needs a reply, or its
  // caller waits until it times out.
  g_dbus_method_invocation_return_value(call, NULL);
}

static GVariant* on_get(GDBusConnection* bus, const gchar* sender, const gchar* path,
                        const gchar* iface, const gchar* name, GError** error, gpointer data) {
  (void)bus, (void)sender, (void)path, (void)iface, (void)error, (void)data;
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // What remains is `RegisteredStatusNotifierItems`. The explicit type lets an empty list still be
  // a valid "as".
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (guint i = 0; i < items->len; ++i)
    g_variant_builder_add(&b, "s", (const gchar*)g_ptr_array_index(items, i));
  return g_variant_builder_end(&b);
}

static const GDBusInterfaceVTable kVtable = {on_call, on_get, NULL, {0}};

// Runs once connected but before the name is requested, so the object already answers when clients
// see the name appear.
static void on_bus(GDBusConnection* bus, const gchar* name, gpointer data) {
  (void)name, (void)data;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, NULL);
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &kVtable,
                                    NULL, NULL, NULL);
  // The registration keeps its own reference to the interface description.
  g_dbus_node_info_unref(info);
}

static void on_name(GDBusConnection* bus, const gchar* name, gpointer data) {
  (void)bus, (void)name, (void)data;
  printf("ready\n");
  // Stdout to a pipe is block-buffered, and the loop keeps the process alive, so a reader would
  // otherwise not see the line.
  fflush(stdout);
}

// Also called when there is no bus connection or another process already owns the name.
static void on_lost(GDBusConnection* bus, const gchar* name, gpointer data) {
  (void)bus, (void)data;
  fprintf(stderr, "sni-watcher: lost %s\n", name);
  exit(1);
}

int main(void) {
  items = g_ptr_array_new_with_free_func(g_free);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, on_name, on_lost, NULL, NULL);
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
