// The automatic update the server orders: one at a time, the archive over
// HTTPS only, its detached signature checked under the update-signing key
// before a byte of it is saved, then unpacked in-process and the installer
// in it started without a window. The outcome goes back only through the
// "AutoupdateError" preference, which the state reader reports.

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cwchar>
#include <string>

#include "FAppSuiteConfig.h"
#include "FComDownload.h"
#include "FComDownloadSession.h"
#include "FComHttp.h"
#include "FComHttpCurl.h"
#include "FEncDetachedSignature.h"
#include "FLog.h"
#include "FServiceContainer.h"
#include "FSysInfoPaths.h"
#include "FTypeTime.h"
#include "FUniqueFd.h"
#include "KmoHostService.h"
#include "KmoProcessController.h"
#include "RemoteBytes.h"
#include "UnzipApp.h"

namespace FSpace {

namespace {

// A detached signature is as long as the key's modulus: far below this.
constexpr uint64_t MaxSignatureLength = 64 * 1024;
// What a start that did not happen reports (also a refused signature).
constexpr unsigned int StartRefused = FServiceContainer::NotAvailable;

// The save codes: 0, the open's errno, -1 (no file), -2 (not all written),
// or the stream's error indicator (1) when nothing was written.
int saveUpdateFile(const std::string& path, const unsigned char* data, unsigned int length)
{
    // O_EXCL makes the open fail with EEXIST if the name is already there, so an existing file is
    // not overwritten, and O_NOFOLLOW refuses a link at the last path component. Mode 0600 keeps
    // the file to its owner, and O_CLOEXEC keeps the descriptor from programs started meanwhile.
    FUniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const int fd = file.get();
    // Returns before the clean-up at the end, so a file that was already there under this name is
    // not deleted.
    if (fd < 0) {
        return errno != 0 ? errno : -1;
    }
    size_t done = 0;
    bool failed = false;
    // One write may take only part of the data, so the loop goes on from done. An interrupted call
    // is repeated; a result of 0 ends the loop without counting as an error.
    while (done < length) {
        const ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The result of close counts too, because some file systems report a failed write only then.
    const bool closed = file.close() == 0;
    int code = 0;
    // For 100 bytes: an error at the first write gives 1, an error after 60 bytes gives -2, and
    // all 100 written but a failed close gives -2 as well.
    if (done == 0 && length != 0 && failed) {
        code = 1;
    } else if (done != length || !closed) {
        code = -2;
    }
    if (code != 0) {
        // A part of an archive is of no use to anyone.
        ::unlink(path.c_str());
    }
    return code;
}

// The transport-error text: eight hexadecimal digits, a blank, the native
// source when there is one, then " (" native error ")".
FGStr<char> transportErrorText(const FComHttpResponse& response)
{
    FGStr<char> text;
    text.appendHexOf(response.Error());
    text.append(" ");
    const char* source = response.NativeErrorSource();
    if (source != nullptr && *source != 0) {
        text.append(source);
    }
    text.append(" (");
    text.appendValueOf(response.NativeError());
    text.append(")");
    return text;
}

FGStr<wchar_t> widenedText(const FGStr<char>& text)
{
    return widenBytes(std::string(text.c_str()));
}

}  // namespace

// Each run of the update asks for a new client. A null result is allowed for: the run then ends as
// an internal error.
FRef<FComHttpBase> KmoHostService::createUpdateClient()
{
    return FRef<FComHttpBase>(new FComHttpChunked());
}

bool KmoHostService::autoupdateRunning()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    return m_bAutoupdateRunning;
}

// Takes the server's order and starts the run on its own thread. The lock is held from the test of
// the flag to the end, so two orders cannot both start one. The log gets the masked address, while
// the thread gets the full one. A null url becomes empty and fails the HTTPS test in the thread.
void KmoHostService::onServiceAutoUpdateNotification(const wchar_t* url)
{
    const FGStr<wchar_t> location(url != nullptr ? url : L"");
    const FGStr<wchar_t> shown = maskedUrl(location);
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    {
        FLogRecord record;
        record << "RemoteService" << "Autoupdate Notification received" << shown;
        addUserLogRecord(record);
    }
    // An order that arrives during a run is logged and dropped, not queued.
    if (m_bAutoupdateRunning) {
        FLogRecord record;
        record << "RemoteService" << "Autoupdate still running" << shown;
        addUserLogRecord(record);
        return;
    }
    // The flag was just found down under the lock, so the previous thread has already finished
    // with that lock, and joining it below while holding the lock cannot block on it. The new
    // thread, in turn, cannot clear the flag until this method has released the lock.
    m_bAutoupdateRunning = true;
    // The thread of the last update has cleared the flag as its last step:
    // joining it here is short.
    m_threadAutoupdate.waitForThread();
    m_threadAutoupdate.setRunning(true);
    using Delegate = FDelegator1V<KmoHostService, FGStr<wchar_t>>;
    using Executor = FExecutor1V<FGStr<wchar_t>>;
    if (!m_threadAutoupdate.execute(
            new Executor(new Delegate(this, &KmoHostService::threaded_performAutoupdate), location))) {
        // Nothing would ever clear the flag: a later notification may run.
        m_bAutoupdateRunning = false;
        m_threadAutoupdate.setRunning(false);
        FLogRecord record;
        record << "RemoteService" << "Autoupdate thread failed to start" << shown;
        addUserLogRecord(record);
        return;
    }
    FLogRecord record;
    record << "RemoteService" << "Autoupdate thread started" << shown;
    addUserLogRecord(record);
}

// Runs the update in order: download, signature check, save, unpack, start. Each failing step
// stores its text in "AutoupdateError" and returns from the inner function, so the later steps are
// not reached. A run that gets through leaves the preference empty.
void KmoHostService::threaded_performAutoupdate(FGStr<wchar_t> url)
{
    FAppSuiteConfig& preferences = m_platform.preferences();
    // The body of the run, in its own scope so that the response, request
    // and client are gone before the flag is cleared.
    [&] {
        // Removes the outcome of the run before, so whatever text is found afterwards belongs to
        // this one.
        preferences.setData(L"AutoupdateError", L"");
        // Stores the text for the server and logs the record if it has any content. An empty
        // record stores the text alone, which is how failStart uses it.
        const auto fail = [&](const FLogRecord& record, const FGStr<wchar_t>& text) {
            if (record.Count() != 0) {
                addUserLogRecord(record);
            }
            preferences.setData(L"AutoupdateError", text);
        };
        const auto failStart = [&](unsigned int result) {
            FGStr<wchar_t> text(L"Executing failed: ");
            // The code is shown as a signed number, so one of 2147483648 or more appears negative.
            text.appendValueOf(static_cast<int>(result));
            fail(FLogRecord(), text);
        };

        // Process id and tick count make the name differ from run to run, as in
        // "KalmoHostUpdate[812_55000].exe". That matters because saveUpdateFile refuses a name
        // that already exists.
        FGStr<wchar_t> name(L"KalmoHostUpdate[");
        name.appendValueOf(static_cast<int>(::getpid()));
        name.append(FStrToken<wchar_t>(L"_"));
        name.appendValueOf(static_cast<int>(GetTickCount()));
        name.append(FStrToken<wchar_t>(L"].exe"));
        const FGStr<wchar_t> folder = executeFolder();
        // Without an execute folder the temporary one is used for the path, but just for the log
        // and the error text: nothing is saved in that case, as the code further down stays at
        // ENOENT.
        FGStr<wchar_t> path = folder.isEmpty() ? FSysInfoPaths::getTempFolderW() : folder;
        if (!folder.isEmpty()) {
            path.append(FStrToken<wchar_t>(L"/"));
        }
        path.append(FStrToken<wchar_t>(name));

        const bool secure = std::wcsncmp(url.c_str(), L"https://", 8) == 0;
        FRef<FComHttpBase> client;
        FRef<FComHttpRequest> request;
        // A GET of location, asked once more after a first 407; null on an
        // internal error.
        const auto fetch = [&](const FGStr<wchar_t>& location, uint64_t maxLength) {
            FRef<FComHttpResponse> response;
            try {
                // A new request is built for each location, once for the archive and once for its
                // signature, both through the same client and its settings.
                request = client->createRequest();
                request->Version(static_cast<FComHttpRequest::VersionType>(m_httpVersion));
                request->setURL(location.c_str());
                request->Verb(L"GET");
                // Adding 999 rounds the division up: 1500 gives 2 and 1 gives 1. A plain division
                // would turn a short time into 0.
                request->TimeOut((m_timing.autoupdateDownload + 999) / 1000);
                request->MaxContentLength(maxLength);
                response = client->sendRequest(request, "NoId");
                // Status 407 is a proxy asking for authentication. The same request is sent a
                // second time; if that also brings 407, the response is returned as it is and
                // fails the caller's test for 200.
                if (response && response->Error() == 0 && response->StatusCode() == 407) {
                    response = client->sendRequest(request, "NoId");
                }
            } catch (const FException&) {
                // An exception is turned into the null response that both callers test for, so it
                // does not leave the thread.
                response = FRef<FComHttpResponse>();
            }
            return response;
        };
        FRef<FComHttpResponse> response;
        if (secure) {
            client = createUpdateClient();
            if (client) {
                // Configuration and log book are set on the client before its first request, so
                // they apply to the archive's download as well as to the signature's.
                if (!m_strHttpConfig.isEmpty()) {
                    client->setConfig(m_strHttpConfig.c_str());
                }
                const FRef<FLogBook> transfer = transferLogBook();
                if (transfer) {
                    client->attachLogBook(transfer);
                }
                response = fetch(url, FComDownload::maxBodyLength());
            }
        }
        // Null stands for three cases here: an address that is not HTTPS, no client, or an
        // exception during the request.
        if (!response) {
            FLogRecord record;
            record << "RemoteService" << "Autoupdate Download failed - internal error";
            fail(record, FGStr<wchar_t>(L"Download failed - internal error"));
            return;
        }
        // Transport errors come before the status code, since a broken transfer may have none
        // worth reading. A body over the limit is refused here as well, so an incomplete archive
        // goes no further.
        if (response->Error() != 0 || response->ContentOverLimit()) {
            const FGStr<char> text = transportErrorText(*response);
            FLogRecord record;
            record << "RemoteService" << "Autoupdate Download failed" << text;
            FGStr<wchar_t> stored(L"Download failed - Request Error ");
            stored.append(FStrToken<wchar_t>(widenedText(text)));
            fail(record, stored);
            return;
        }
        if (response->StatusCode() != 200) {
            FLogRecord record;
            record << "RemoteService" << "Autoupdate Download failed" << "HTTP Error" << response->StatusCode();
            FGStr<wchar_t> stored(L"Download failed - HTTP Error ");
            stored.appendValueOf(static_cast<int>(response->StatusCode()));
            fail(record, stored);
            return;
        }
        unsigned int length = 0;
        const unsigned char* body = response->getContent(length);
        // A reply of 200 without content is an error of its own, which keeps an empty body from
        // the signature check and from being saved.
        if (body == nullptr || length == 0) {
            FLogRecord record;
            record << "RemoteService" << "Autoupdate Download failed" << "Empty response";
            fail(record, FGStr<wchar_t>(L"Download failed - empty response"));
            return;
        }
        {
            FLogRecord record;
            record << "RemoteService" << "Autoupdate Download succeded" << length;
            addUserLogRecord(record);
        }

        // Root runs what is inside: nothing is saved unless the signature
        // beside it verifies under the update-signing key.
        bool signedByKey = false;
        // Without a signing key nothing is fetched and signedByKey stays false, so the update is
        // refused rather than let through unchecked.
        if (fEncHasUpdateSigningKey()) {
            FRef<FComHttpResponse> signature =
                fetch(FComDownloadSession::signatureLocation(url.c_str()), MaxSignatureLength);
            // The bytes are taken only from a complete reply with status 200; in all other cases
            // the pointer stays null and the check is not made. Only the result Valid sets
            // signedByKey.
            unsigned int signatureLength = 0;
            const unsigned char* signatureBytes =
                signature && signature->Error() == 0 && !signature->ContentOverLimit() &&
                        signature->StatusCode() == 200
                    ? signature->getContent(signatureLength)
                    : nullptr;
            if (signatureBytes != nullptr && signatureLength != 0) {
                signedByKey = fEncCheckDetachedSignature(body, length, signatureBytes, signatureLength) ==
                              FEncSignatureCheck::Valid;
            }
        }
        // No key, no usable signature reply and a signature that does not match all end here with
        // the same log entry and the same "Executing failed: " text. The address is masked in the
        // log.
        if (!signedByKey) {
            FLogRecord record;
            record << "RemoteService" << "Autoupdate: signature check failed" << maskedUrl(url);
            addUserLogRecord(record);
            failStart(StartRefused);
            return;
        }

        // The starting value is the answer for a missing execute folder: the run then fails with
        // ENOENT, as if the folder had not been found.
        int code = ENOENT;
        if (!folder.isEmpty()) {
            code = saveUpdateFile(narrowBytes(path), body, length);
        }
        // Released only now, because body was obtained from this response and was needed for both
        // the check and the save. From here on the archive is read from disk, so the memory need
        // not be held while unpacking.
        response = FRef<FComHttpResponse>();
        if (code != 0) {
            FLogRecord record;
            record << "RemoteService" << "Autoupdate Saving file failed" << code << path;
            FGStr<wchar_t> stored(L"Saving file failed: ");
            stored.appendValueOf(code);
            stored.append(FStrToken<wchar_t>(L" File: "));
            stored.append(FStrToken<wchar_t>(path));
            fail(record, stored);
            return;
        }

        const FGStr<wchar_t> moduleFolder = KmoProcessController::GetModuleDirectory();
        {
            FLogRecord record;
            record << "RemoteService" << "Autoupdate: Extracting Zip File" << path;
            addUserLogRecord(record);
        }
        // Unpacks the saved archive and yields the program to start. An empty result means there
        // is nothing to run and is reported with the same code as a refused start.
        const FGStr<wchar_t> program = Tal::UnzipApp(path.c_str(), L"");
        if (program.isEmpty()) {
            failStart(StartRefused);
            return;
        }
        // Each option and its value are separate entries, so the module folder is passed as one
        // argument even if it contains blanks.
        FList<FGStr<wchar_t>> arguments;
        arguments.add(FGStr<wchar_t>(L"-servicename"));
        arguments.add(FGStr<wchar_t>(L"KalmoRemoteservice"));
        arguments.add(FGStr<wchar_t>(L"-basedirectory"));
        arguments.add(moduleFolder);
        arguments.add(FGStr<wchar_t>(L"-gui"));
        arguments.add(FGStr<wchar_t>(L"NO"));
        {
            FLogRecord record;
            record << "RemoteService" << "Autoupdate: Executing" << program;
            addUserLogRecord(record);
        }
        // A result other than 0 counts as a failed start, and its number ends up in the "Executing
        // failed: " text. With 0 the preference keeps the empty text set at the beginning.
        const unsigned int result =
            m_container.startProcessForService(*this, program.c_str(), arguments, L"RemoteService Autoupdate:", true);
        if (result != 0) {
            failStart(result);
        }
    }();
    // Stands after the inner function, so each early return above passes through here. If the flag
    // stayed up, every later order would be dropped as still running. It must remain the last
    // step, because the next order joins this thread while holding the lock.
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    m_bAutoupdateRunning = false;
}

}  // namespace FSpace
