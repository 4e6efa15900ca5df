#include "ClientCommandLine.h"

#include <algorithm>
#include <cctype>

namespace FSpace::Client {

namespace {

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string withoutQuotes(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
    return text;
}

}  // namespace

ClientCommandLine tryReadCmdLineParameters(const std::vector<std::string>& arguments)
{
    ClientCommandLine result;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const size_t colon = argument.find(':');
        if (colon == std::string::npos) {
            if (lowered(argument) == "-useconfigxml")
                result.useConfigXml = true;
            continue;
        }
        const std::string name = lowered(argument.substr(0, colon));
        const size_t end = argument.find(':', colon + 1);
        const std::string value = argument.substr(
            colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
        if (name == "-sid") {
            result.sessionId = value;
        } else if (name == "-sessionclientname") {
            if (!value.empty())
                result.sessionClientName = value;
        } else if (name == "-connection") {
            result.connection = value;
        } else if (name == "-transferlog") {
            result.transferLogFolder = withoutQuotes(value);
        }
    }
    return result;
}

}  // namespace FSpace::Client
