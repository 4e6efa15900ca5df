/*
 * Passes a password from one run of the client to the next through libsecret, with the process id
 * as decimal text for the lookup key. Both directions use the same schema and attribute, so an
 * item is found again only under the number it was stored with. Taking is a lookup followed by a
 * clear, which makes the handover a one-time one when both succeed.
 */
#include "UpdateRestartSecret.h"

#include "CNSLog.h"

#include <libsecret/secret.h>

namespace FSpace::Client {

namespace {

const SecretSchema& restartSchema()
{
    // The null name ends the attribute list.
    static const SecretSchema schema = {"com.kalmo.KalmoDesk.UpdateRestart",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"ProcessId", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return schema;
}

// Takes over the error and frees it, so callers must not touch it afterwards; null is accepted and
// logged as code 0.
void logError(const char* what, GError* error)
{
    CNSLog("Update restart password %s: (%d) %s", what, error ? error->code : 0,
           error && error->message ? error->message : "no secret service");
    if (error)
        g_error_free(error);
}

}  // namespace

bool UpdateRestartSecret::store(long long processId, const std::string& password)
{
    const std::string id = std::to_string(processId);
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(&restartSchema(), SECRET_COLLECTION_SESSION,
                                                       "KalmoDesk update restart", password.c_str(), nullptr,
                                                       &error, "ProcessId", id.c_str(), nullptr);
    if (!stored || error) {
        logError("not stored", error);
        return false;
    }
    return true;
}

std::optional<std::string> UpdateRestartSecret::take(long long processId)
{
    const std::string id = std::to_string(processId);
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(&restartSchema(), nullptr, &error, "ProcessId", id.c_str(), nullptr);
    if (error) {
        logError("not read", error);
        secret_password_free(found);
        return std::nullopt;
    }
    std::optional<std::string> password;
    // The copy is made before libsecret's buffer is freed.
    if (found)
        password = std::string(found);
    secret_password_free(found);
    // A failed clear is only logged: the password already read is still returned.
    if (password) {
        error = nullptr;
        if (!secret_password_clear_sync(&restartSchema(), nullptr, &error, "ProcessId", id.c_str(), nullptr) ||
            error)
            logError("not cleared", error);
    }
    return password;
}

}  // namespace FSpace::Client
