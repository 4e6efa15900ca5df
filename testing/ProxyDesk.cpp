/*
 * Builds a private desktop environment out of command-line tools and daemons, and points this
 * process at it through environment variables. home() redirects the settings folders once for the
 * whole process, while the bus, the keyring and the helper link belong to one object and its
 * m_dir. storeProxyPassword() needs a secret service, so startBus(true) has to succeed before it.
 * stop() ends the daemons but leaves the variables set.
 */
#include "ProxyDesk.h"

#include <sys/stat.h>

#include <filesystem>

namespace FSpace::Testing {

namespace {

// Makes one shell word: between single quotes the shell takes everything literally. A quote in the
// text closes the string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
// Empty text gives '', which still counts as an argument.
std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

const std::string& ProxyDesk::home()
{
    // Removed with everything in it when the program ends.
    static TempDir folder("kmo-proxyhome");
    // The initializer of a local static runs once, so later calls do not set the variables again
    // or undo a change made since. The runtime folder gets mode 0700 because the XDG rules demand
    // that its owner alone has access.
    static const bool ready = [] {
        for (const char* sub : {"config", "data", "runtime"}) {
            std::filesystem::create_directories(folder.file(sub));
        }
        ::chmod(folder.file("runtime").c_str(), 0700);
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        ::setenv("XDG_CONFIG_HOME", folder.file("config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", folder.file("data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", folder.file("runtime").c_str(), 1);
        ::setenv("HOME", folder.path().c_str(), 1);
        return true;
    }();
    (void)ready;
    return folder.path();
}

bool ProxyDesk::gsettings(const std::vector<std::string>& args)
{
    // Called for its side effect: the variables must be set before the tool starts, or it would
    // work on the user's own settings.
    home();
    std::vector<std::string> argv{"gsettings"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child;
    return child.start(argv, false) && child.wait(60000) == 0;
}

bool ProxyDesk::run(const std::vector<std::string>& argv, const std::string& inputFile, int timeoutMs)
{
    // The shell is there for the input redirection. With exec the tool takes the shell's place, so
    // the process id and the exit status that ChildProcess sees are the tool's own.
    std::string command = "exec";
    for (const std::string& word : argv) {
        command += ' ';
        command += quoted(word);
    }
    if (!inputFile.empty()) {
        command += " < " + quoted(inputFile);
    }
    ChildProcess child;
    return child.start({"sh", "-c", command}, false, m_dir.file("commands.log")) && child.wait(timeoutMs) == 0;
}

bool ProxyDesk::startBus(bool keyring)
{
    home();
    if (!m_dir.ok()) {
        return false;
    }
    // No service folders: nothing is started on demand, so a bus without
    // the keyring has no secret service at all.
    writeFile(m_dir.file("bus.conf"),
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:dir=" +
                  m_dir.path() +
                  "</listen><auth>EXTERNAL</auth>"
                  "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                  "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    // The config names just a folder to listen in, so the daemon picks the socket name itself and
    // the address is known only from the line it prints. With --nofork the daemon stays our direct
    // child, which lets stop() end it.
    if (!m_bus.start({"dbus-daemon", "--config-file=" + m_dir.file("bus.conf"), "--nofork", "--print-address=1"}, true,
                     m_dir.file("bus.log"))) {
        return false;
    }
    std::string address;
    if (!m_bus.readLine(address, 60000) || address.empty()) {
        return false;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    if (!keyring) {
        return true;
    }
    // With --unlock the keyring daemon reads the login password from standard input, so a file
    // supplies it without a prompt. This comes after the bus address is set, because the daemon
    // has to join that bus.
    writeFile(m_dir.file("unlock"), "desk-login");
    ::chmod(m_dir.file("unlock").c_str(), 0600);
    if (!m_keyring.start({"sh", "-c",
                          "exec gnome-keyring-daemon --foreground --unlock --components=secrets < " +
                              quoted(m_dir.file("unlock"))},
                         false, m_dir.file("keyring.log"))) {
        return false;
    }
    // The secret service is up when its name has an owner.
    return waitUntil(
        [&] {
            // While nobody owns the name, the bus replies with an error and dbus-send exits with a
            // failure, so run() gives false and the wait goes on.
            return run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus.GetNameOwner", "string:org.freedesktop.secrets"},
                       "", 10000);
        },
        60000, 50);
}

bool ProxyDesk::storeProxyPassword(const std::string& server, const std::string& user, const std::string& password)
{
    const std::string secret = m_dir.file("secret");
    // secret-tool reads the password from standard input, which keeps it out of the argument list.
    // The file is removed whether or not the store succeeds.
    writeFile(secret, password);
    ::chmod(secret.c_str(), 0600);
    const bool ok = run({"secret-tool", "store", "--label=proxy " + server, "xdg:schema",
                         "org.gnome.keyring.NetworkPassword", "server", server, "user", user, "protocol", "htpx"},
                        secret);
    std::filesystem::remove(secret);
    return ok;
}

bool ProxyDesk::installPacHelper(const std::string& helper)
{
    const std::string folder = m_dir.file("root/usr/libexec/kalmo");
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // An existing link would make create_symlink fail, so a second call can switch to another
    // helper. Each call overwrites error, and the check below sees the link's result; a folder
    // that could not be made shows up there too.
    std::filesystem::remove(folder + "/kmo-pac", error);
    std::filesystem::create_symlink(helper, folder + "/kmo-pac", error);
    if (error) {
        return false;
    }
    ::setenv("KMO_ROOT_PREFIX", m_dir.file("root").c_str(), 1);
    return true;
}

void ProxyDesk::stop()
{
    // The keyring is a client of the bus, so it ends first. The destructor comes here as well,
    // even when startBus() was never called.
    m_keyring.stop();
    m_bus.stop();
}

}  // namespace FSpace::Testing
