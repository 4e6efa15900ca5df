// The open documents of the client, in the order they were opened.
#pragma once
#include <QList>
#include <QObject>
#include <QPointer>

namespace FSpace::Client {

class FDocumentController : public QObject {
    Q_OBJECT
public:
    // The process's controller, made on first use on the GUI thread.
    static FDocumentController& sharedDocumentController();

    // A document registers itself when it opens and leaves when it closes;
    // one that is destroyed leaves on its own.
    void addDocument(QObject* document);
    void removeDocument(QObject* document);
    QList<QObject*> documents() const;

private:
    QList<QPointer<QObject>> m_documents;
};

}  // namespace FSpace::Client
