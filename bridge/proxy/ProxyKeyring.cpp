/*
 * Looks up a stored HTTP proxy password through libsecret. The search attributes are built from
 * whichever of server and user is known, plus a fixed protocol, and matched against a network
 * password schema. The lookup is synchronous, so the calling thread blocks until the secret
 * service replies. A missing item and an error both give false, but only the error is logged.
 */
#include "ProxyKeyring.h"

#include <libsecret/secret.h>

#include "CNSLog.h"

namespace Tal {

namespace {

const SecretSchema& networkPasswordSchema()
{
    // Static because the lookup is given a pointer to it; it is built once, on the first call.
    static const SecretSchema schema = {"org.gnome.keyring.NetworkPassword",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"domain", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"object", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"protocol", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"port", SECRET_SCHEMA_ATTRIBUTE_INTEGER},
                                            {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"authtype", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return schema;
}

}  // namespace

bool findProxyPassword(const std::string& server, const std::string& user, std::string& password)
{
    // Created without destroy functions, so the table just borrows its strings. They belong to the
    // caller or are literals, and outlive the synchronous lookup.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    // An attribute that is left out does not restrict the search, which is how an empty server or
    // user matches any.
    if (!server.empty()) {
        g_hash_table_insert(attributes, const_cast<char*>("server"), const_cast<char*>(server.c_str()));
    }
    if (!user.empty()) {
        g_hash_table_insert(attributes, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
    }
    g_hash_table_insert(attributes, const_cast<char*>("protocol"), const_cast<char*>("htpx"));
    GError* error = nullptr;
    // No match gives null with error unset, so the two outcomes are told apart by error.
    gchar* found = secret_password_lookupv_sync(&networkPasswordSchema(), attributes, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) {
        if (!server.empty() && !user.empty()) {
            CNSLog("Failed to read HTTP proxy password for server %s, account:%s, error (%d) %s", server.c_str(),
                   user.c_str(), error->code, error->message);
        } else {
            CNSLog("Failed to read HTTP proxy password, error (%d) %s", error->code, error->message);
        }
        g_error_free(error);
        secret_password_free(found);
        return false;
    }
    // An item holding an empty password counts as not found, and the caller's password stays
    // untouched.
    const bool ok = found && *found;
    if (ok) {
        password = found;
    }
    // Overwrites libsecret's buffer before freeing it; the caller's string is now the copy to look
    // after.
    secret_password_free(found);
    return ok;
}

}  // namespace Tal
