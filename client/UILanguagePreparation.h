// Gives every control of the main window its text from the language file,
// once, when the window has been built.
#pragma once
#include <QObject>
#include <functional>
#include <string>
#include <vector>

namespace FSpace {
class FFLocalizedText;
}

namespace FSpace::Client {

class UILanguagePreparation : public QObject {
    Q_OBJECT
public:
    enum class Kind {
        Title,              // button, action or menu text; a window's title
        TitleIfNotEmpty,    // the same, keeping the built-in title for an empty text
        Value,              // label or line-edit text
        ValueWithoutColons, // the same with every ":" removed
        Panel,              // the tear-out panel title of a side-bar tab
        Header,             // a table column's header (the outlet carries "column")
        Placeholder,        // a line edit's placeholder
        Link,               // a text view showing a centred, read-only link to the text
    };

    struct Row {
        const char* outlet;
        Kind kind;
        const char* key;
        const char* prefix;
    };

    // Every control that gets a text, in the order the texts are set.
    static const std::vector<Row>& rows();

    explicit UILanguagePreparation(QObject* parent = nullptr) : QObject(parent) {}

    // Sets the text of every row whose outlet is an object named so under one
    // of `roots` (the roots themselves included). Returns the outlets that
    // were not found.
    // `resolve` names the outlets that are no object name (the side bar's tab
    // elements); it may be empty.
    using Resolver = std::function<QObject*(const std::string& outlet)>;
    static std::vector<std::string> apply(const std::vector<QObject*>& roots, const FFLocalizedText& texts,
                                          const Resolver& resolve = {});
    // The same with the shared language texts.
    static std::vector<std::string> awakeFromNib(const std::vector<QObject*>& roots, const Resolver& resolve = {});
};

}  // namespace FSpace::Client
