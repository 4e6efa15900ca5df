/*
 * Keeps a process-wide list of open documents without owning them; documents() filters out
 * destroyed ones, and the other methods build on that.
 */
#include "FDocumentController.h"

namespace FSpace::Client {

FDocumentController& FDocumentController::sharedDocumentController()
{
    static FDocumentController controller;
    return controller;
}

void FDocumentController::addDocument(QObject* document)
{
    if (document && !documents().contains(document))
        m_documents.append(document);
}

void FDocumentController::removeDocument(QObject* document)
{
    // Entries whose document is already destroyed go too, so the stored list does not keep growing
    // with dead pointers.
    m_documents.removeIf([document](const QPointer<QObject>& held) { return !held || held == document; });
}

QList<QObject*> FDocumentController::documents() const
{
    QList<QObject*> open;
    for (const QPointer<QObject>& held : m_documents) {
        if (held)
            open.append(held.data());
    }
    return open;
}

}  // namespace FSpace::Client
