// The system secret store on Linux and other free desktops: the Secret Service over D-Bus.
//
// Every call runs libsecret's asynchronous functions on a private main context of the calling
// thread (as libsecret's own blocking calls do), under a deadline that cancels them. Nothing here
// unlocks a collection or creates one: both would ask the user, and on an unattended computer
// nobody answers. A locked store reports StoreLocked instead.

#include "app/vault.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace vault {

namespace {

const SecretSchema* schema() {
    static const SecretSchema value = {"org.quorl.Vurn.Secret",
                                       SECRET_SCHEMA_NONE,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
    return &value;
}

// The same attributes without the schema's name. gnome-keyring cannot match that name against a
// keyring loaded locked, so searches leave it out (to see locked matches at all) and check it on
// the unlocked items they find.
const SecretSchema* search_schema() {
    static const SecretSchema value = [] {
        SecretSchema copy = *schema();
        copy.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        return copy;
    }();
    return &value;
}

bool ours(SecretItem* item) {
    gchar* name = secret_item_get_schema_name(item);
    const bool same = g_strcmp0(name, schema()->name) == 0;
    g_free(name);
    return same;
}

// After the deadline has cancelled a step, how long its cancellation may take to come back. D-Bus
// calls return at once when cancelled; this only bounds a step that waits on something else.
constexpr guint CANCEL_GRACE_MS = 500;

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T> using Owned = std::unique_ptr<T, Unref>;

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct TableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ItemsFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};

// The attributes that address one entry; the texts live as long as the object.
class Attributes {
public:
    Attributes(const QString& service, const QString& user)
        : m_service(service.toUtf8()), m_user(user.toUtf8()),
          m_table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(m_table.get(), const_cast<char*>("service"), m_service.data());
        g_hash_table_insert(m_table.get(), const_cast<char*>("username"), m_user.data());
    }
    GHashTable* table() const { return m_table.get(); }

private:
    QByteArray m_service;
    QByteArray m_user;
    std::unique_ptr<GHashTable, TableUnref> m_table;
};

// One call of the store: a chain of asynchronous steps on a private main context of this thread,
// all under one deadline. When it passes, the steps are cancelled; a step whose cancellation does
// not come back within CANCEL_GRACE_MS is left behind (its callback owns what it would touch), so
// no call waits much longer than its deadline.
class Call {
public:
    explicit Call(std::chrono::milliseconds deadline)
        : m_deadline_ms(static_cast<guint>(deadline.count())), m_context(g_main_context_new()),
          m_cancellable(g_cancellable_new()) {
        g_main_context_push_thread_default(m_context);
        m_timer = g_timeout_source_new(m_deadline_ms);
        g_source_set_callback(m_timer, &Call::on_deadline, this, nullptr);
        g_source_attach(m_timer, m_context);
    }
    ~Call() {
        for (GSource* source : {m_timer, m_grace}) {
            if (source) {
                g_source_destroy(source);
                g_source_unref(source);
            }
        }
        g_main_context_pop_thread_default(m_context);
        g_object_unref(m_cancellable);
        g_main_context_unref(m_context);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    GCancellable* cancellable() const { return m_cancellable; }

    // Starts one step with `start(callback, data)` and runs the context until the step reports;
    // returns its result. Throws StoreLocked when the deadline left it behind.
    template <class Start> Owned<GAsyncResult> step(Start start) {
        auto* slot = new std::shared_ptr<Slot>(std::make_shared<Slot>());
        const std::shared_ptr<Slot> mine = *slot;
        start(&Call::on_ready, slot);
        while (!mine->result) {
            if (m_abandoned)
                throw StoreLocked(unanswered_text());
            g_main_context_iteration(m_context, TRUE);
        }
        return Owned<GAsyncResult>(static_cast<GAsyncResult*>(g_object_ref(mine->result)));
    }

    // Throws the exception for a step's error: cancelled by the deadline or a store that does
    // not answer counts as StoreLocked, like a locked one.
    [[noreturn]] void fail(GError* error) const {
        const bool unanswered =
            (m_expired && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) ||
            g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
        const bool locked = g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
        const std::string text = unanswered                ? unanswered_text()
                                 : error && error->message ? error->message
                                                           : "unknown error";
        g_clear_error(&error);
        if (unanswered) {
            // A new connection next time: the one that went silent may belong to a store that
            // has gone, and another may have taken its name.
            secret_service_disconnect();
        }
        if (unanswered || locked)
            throw StoreLocked(text);
        throw StoreError(text);
    }

    // The service connection with an open session (needed to carry secrets).
    Owned<SecretService> service() {
        Owned<GAsyncResult> result = step([this](GAsyncReadyCallback done, gpointer data) {
            secret_service_get(SECRET_SERVICE_OPEN_SESSION, m_cancellable, done, data);
        });
        GError* error = nullptr;
        Owned<SecretService> found(secret_service_get_finish(result.get(), &error));
        if (error || !found)
            fail(error);
        return found;
    }

    // Every item that matches, unlocked ones first, with the secrets of unlocked ones loaded if
    // asked for.
    std::unique_ptr<GList, ItemsFree> search(SecretService* service, const Attributes& attributes,
                                             bool secrets) {
        const auto flags = static_cast<SecretSearchFlags>(
            SECRET_SEARCH_ALL | (secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
        Owned<GAsyncResult> result = step([&](GAsyncReadyCallback done, gpointer data) {
            secret_service_search(service, search_schema(), attributes.table(), flags,
                                  m_cancellable, done, data);
        });
        GError* error = nullptr;
        std::unique_ptr<GList, ItemsFree> items(
            secret_service_search_finish(service, result.get(), &error));
        if (error)
            fail(error);
        return items;
    }

private:
    struct Slot {
        GAsyncResult* result = nullptr;
        ~Slot() {
            if (result)
                g_object_unref(result);
        }
    };

    static void on_ready(GObject*, GAsyncResult* result, gpointer data) noexcept {
        auto* slot = static_cast<std::shared_ptr<Slot>*>(data);
        (*slot)->result = static_cast<GAsyncResult*>(g_object_ref(result));
        delete slot;
    }

    static gboolean on_deadline(gpointer data) noexcept {
        auto* self = static_cast<Call*>(data);
        self->m_expired = true;
        g_cancellable_cancel(self->m_cancellable);
        self->m_grace = g_timeout_source_new(CANCEL_GRACE_MS);
        g_source_set_callback(self->m_grace, &Call::on_grace, self, nullptr);
        g_source_attach(self->m_grace, self->m_context);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_grace(gpointer data) noexcept {
        static_cast<Call*>(data)->m_abandoned = true;
        return G_SOURCE_REMOVE;
    }

    std::string unanswered_text() const {
        return "the secret store did not answer within " + std::to_string(m_deadline_ms) + " ms";
    }

    guint m_deadline_ms;
    GMainContext* m_context;
    GCancellable* m_cancellable;
    GSource* m_timer = nullptr;
    GSource* m_grace = nullptr;
    bool m_expired = false;
    bool m_abandoned = false;
};

class SecretServiceStore : public SystemStore {
public:
    explicit SecretServiceStore(std::chrono::milliseconds deadline) : m_deadline(deadline) {}

    QString lookup(const QString& service, const QString& user) override {
        Call call(m_deadline);
        const Owned<SecretService> secrets = call.service();
        const Attributes attributes(service, user);
        const auto items = call.search(secrets.get(), attributes, true);
        bool locked = false;
        for (GList* it = items.get(); it; it = it->next) {
            auto* item = static_cast<SecretItem*>(it->data);
            if (secret_item_get_locked(item)) {
                locked = true;
                continue;
            }
            if (!ours(item))
                continue;
            const std::unique_ptr<SecretValue, ValueUnref> secret(secret_item_get_secret(item));
            if (const gchar* text = secret ? secret_value_get_text(secret.get()) : nullptr)
                return QString::fromUtf8(text);
            locked = true; // unlocked when found, but its secret was not handed out
        }
        // A locked match proves nothing about the value: the caller must not take it as none.
        if (locked)
            throw StoreLocked("the secret store is locked");
        return {};
    }

    void store(const QString& service, const QString& user, const QString& value) override {
        Call call(m_deadline);
        const Owned<SecretService> secrets = call.service();
        Owned<SecretCollection> collection = default_collection(call, secrets.get());
        // Storing into a locked collection would ask the user to unlock it.
        if (secret_collection_get_locked(collection.get()))
            throw StoreLocked("the secret store is locked");
        const Attributes attributes(service, user);
        const QByteArray label = QStringLiteral("Quorl Vurn: %1 (%2)").arg(user, service).toUtf8();
        const QByteArray bytes = value.toUtf8();
        const std::unique_ptr<SecretValue, ValueUnref> secret(
            secret_value_new(bytes.constData(), bytes.size(), "text/plain"));
        const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()));
        Owned<GAsyncResult> result = call.step([&](GAsyncReadyCallback done, gpointer data) {
            secret_service_store(secrets.get(), schema(), attributes.table(), path,
                                 label.constData(), secret.get(), call.cancellable(), done, data);
        });
        GError* error = nullptr;
        const gboolean ok = secret_service_store_finish(secrets.get(), result.get(), &error);
        if (error)
            call.fail(error);
        if (!ok)
            throw StoreError("the secret store refused the entry");
    }

    void clear(const QString& service, const QString& user) override {
        Call call(m_deadline);
        const Owned<SecretService> secrets = call.service();
        const Attributes attributes(service, user);
        const auto items = call.search(secrets.get(), attributes, false);
        bool locked = false;
        for (GList* it = items.get(); it; it = it->next) {
            auto* item = static_cast<SecretItem*>(it->data);
            if (secret_item_get_locked(item)) {
                locked = true; // deleting it would ask the user to unlock it
                continue;
            }
            if (!ours(item))
                continue;
            Owned<GAsyncResult> result = call.step([&](GAsyncReadyCallback done, gpointer data) {
                secret_item_delete(item, call.cancellable(), done, data);
            });
            GError* error = nullptr;
            if (!secret_item_delete_finish(item, result.get(), &error) || error)
                call.fail(error);
        }
        if (locked)
            throw StoreLocked("the secret store is locked");
    }

private:
    // The default collection; without one, making it would ask the user for a new password.
    static Owned<SecretCollection> default_collection(Call& call, SecretService* secrets) {
        Owned<GAsyncResult> result = call.step([&](GAsyncReadyCallback done, gpointer data) {
            secret_collection_for_alias(secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                        call.cancellable(), done, data);
        });
        GError* error = nullptr;
        Owned<SecretCollection> collection(
            secret_collection_for_alias_finish(result.get(), &error));
        if (error)
            call.fail(error);
        if (!collection)
            throw StoreLocked("the secret store has no default keyring yet");
        return collection;
    }

    std::chrono::milliseconds m_deadline;
};

} // namespace

std::unique_ptr<SystemStore> platform_store(std::chrono::milliseconds deadline) {
    return std::make_unique<SecretServiceStore>(deadline);
}

} // namespace vault
