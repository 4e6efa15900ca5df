/*
 * Builds the tab's views inside a bordered box, fills them from a list of dial-in entries and lays
 * them out by hand. updateTelcoEntries stores the entries, sets the tab's height, fills the pop-up
 * and picks an entry; telcoEntrySelected then copies that entry's number and costs into the value
 * fields. A change of entries, choice or item size ends in resizeSubviews, which measures the
 * captions and values, asks telcoLayout for the rectangles and converts them from bottom-up to
 * Qt's top-down coordinates. The pop-up's pointer also serves as the sign that the views exist.
 */
#include "TelcoContentItem.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QResizeEvent>

#include <algorithm>

#include "ClientText.h"
#include "FFLocalizedText.h"
#include "LocaleCodes.h"
#include "SmallSystemFont.h"
#include "TelcoContentRules.h"

namespace FSpace::Client {

namespace {

SbSize sizeOf(const QWidget* w) { return {double(w->width()), double(w->height())}; }

// Places a view given in bottom-up item coordinates inside the box.
void place(QWidget* view, const SbRect& itemFrame, double itemHeight, const QPoint& boxOrigin)
{
    // The rectangle is flipped over the item's height first, then made relative to the box,
    // because the views are children of contentBox: a view at item x 12 in a box at x 4 gets x 8.
    const SbRect r = flipRectYAxis(itemHeight, itemFrame);
    view->setGeometry(qRound(r.x) - boxOrigin.x(), qRound(r.y) - boxOrigin.y(), qRound(r.width), qRound(r.height));
}

// Dynamic property holding a caption's uncut text; the label's own text may be the shortened form,
// from which the full one could not be restored.
constexpr const char* FullTextProperty = "fullText";

}  // namespace

TelcoContentItem::TelcoContentItem(QWidget* parent) : ExpandableContentItem(parent) { createSubviews(); }

void TelcoContentItem::awakeFromNib()
{
    // The constructor has already built the views, so this normally returns here; a second
    // createSubviews would replace the pointers and leave the first set of widgets on screen.
    if (localeOptions)
        return;
    createSubviews();
}

QLabel* TelcoContentItem::createTextField(bool wordWrap)
{
    // The field becomes a child of contentBox, so createSubviews has to create the box before the
    // first field.
    auto* field = new QLabel(contentBox);
    field->setFont(smallSystemFont());
    // Entries come from the session: never read as markup.
    field->setTextFormat(Qt::PlainText);
    field->setWordWrap(wordWrap);
    field->setAttribute(Qt::WA_TranslucentBackground);
    field->adjustSize();
    return field;
}

QLabel* TelcoContentItem::createLabel(const char* textKey)
{
    QLabel* label = createTextField(false);
    const QString text = QString::fromStdString(FFLocalizedText::shared()->stringForKey(textKey));
    // resizeSubviews reads this property at each layout, so a caption made without it would be set
    // to an empty text.
    label->setProperty(FullTextProperty, text);
    label->setText(text);
    label->adjustSize();
    return label;
}

void TelcoContentItem::createSubviews()
{
    contentBox = new QFrame(this);
    contentBox->setObjectName("contentBox");
    contentBox->setGeometry(rect());
    contentBox->setStyleSheet("QFrame#contentBox { border: 1px solid rgb(193, 193, 193); background: palette(base); }");

    infoLabel = createTextField(true);
    infoLabel->setObjectName("infoLabel");
    localeLabel = createLabel("BAR_TAB_TELCO_LBL_LOCATION");
    localeLabel->setObjectName("localeLabel");
    numberLabel = createLabel("BAR_TAB_TELCO_LBL_NUMBER");
    numberLabel->setObjectName("numberLabel");
    costLabel = createLabel("BAR_TAB_TELCO_LBL_COSTS");
    costLabel->setObjectName("costLabel");
    costValue = createTextField(true);
    costValue->setObjectName("costValue");
    costValue->setAlignment(Qt::AlignRight | Qt::AlignTop);
    numberValue = createTextField(true);
    numberValue->setObjectName("numberValue");
    numberValue->setAlignment(Qt::AlignRight | Qt::AlignTop);

    // Created after all the other views, so that a non-null localeOptions means that every view
    // resizeSubviews touches is there.
    localeOptions = new QComboBox(contentBox);
    localeOptions->setObjectName("localeOptions");
    localeOptions->setFont(smallSystemFont());
    localeOptions->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    localeOptions->adjustSize();
    // activated is emitted for choices made by the user only; filling the pop-up or setting its
    // index in code does not call telcoEntrySelected.
    connect(localeOptions, &QComboBox::activated, this, [this] { telcoEntrySelected(); });

    // The height without an information text depends on the pop-up's size hint, so it can be
    // worked out only now. updateTelcoEntries uses it as the base for each new height.
    m_fixContentH = telcoFixContentHeight(localeOptions->sizeHint().height());
    setContentHeight(m_fixContentH);
    resizeSubviews();
}

void TelcoContentItem::updateTelcoEntries(const std::vector<TelcoInfo>& entries, const std::string& info)
{
    // The pop-up's rows carry indices into this copy, so both have to be replaced together, as is
    // done here.
    m_telcoEntries = entries;
    if (!info.empty()) {
        infoLabel->setText(QString::fromStdString(info));
        infoLabel->setVisible(true);
        // The text is measured at the item's width less 12, so an item 200 wide wraps it at 188.
        // The height stops at 500, however long the text is, and a very narrow item gives a width
        // of 0, not a negative one.
        const int textWidth = std::max(0, width() - 12);
        const int textHeight = std::min(500, infoLabel->heightForWidth(textWidth));
        infoLabel->resize(textWidth, textHeight);
        setContentHeight(telcoContentHeight(m_fixContentH, textHeight));
    } else {
        infoLabel->clear();
        infoLabel->setVisible(false);
        setContentHeight(telcoContentHeight(m_fixContentH, std::nullopt));
    }

    localeOptions->clear();
    std::vector<TelcoChoiceEntry> keys;
    keys.reserve(m_telcoEntries.size());
    for (size_t i = 0; i < m_telcoEntries.size(); ++i) {
        const TelcoInfo& entry = m_telcoEntries[i];
        keys.push_back({entry.country(), entry.langId(), entry.defaultSetting()});
        // The entry's index travels as item data; telcoEntrySelected and the search for the chosen
        // row go by it and not by the title, since two entries may share a language code.
        localeOptions->addItem(QString::fromStdString(entry.langCode()), int(i));
    }
    const LocaleCodes locale = localeCodes();
    const int chosen = chooseTelcoEntry(keys, locale.country, locale.language);

    localeOptions->adjustSize();
    // Needed for an empty list too: telcoEntrySelected lays out again only when it finds an entry.
    resizeSubviews();
    // findData gives -1 when no row carries the chosen index; the first row is taken then. Setting
    // the index emits no activated, hence the explicit call that follows.
    const int at = localeOptions->findData(chosen);
    localeOptions->setCurrentIndex(at >= 0 ? at : 0);
    telcoEntrySelected();
}

void TelcoContentItem::telcoEntrySelected()
{
    // With an empty pop-up there is no current row and the data is invalid.
    const QVariant tag = localeOptions->currentData();
    if (!tag.isValid())
        return;
    const int index = tag.toInt();
    if (index < 0 || size_t(index) >= m_telcoEntries.size())
        return;
    numberValue->setText(QString::fromStdString(m_telcoEntries[size_t(index)].phoneNr()));
    costValue->setText(QString::fromStdString(m_telcoEntries[size_t(index)].costs()));
    // The new texts may wrap to a different number of lines, which moves the views around them.
    resizeSubviews();
}

void TelcoContentItem::resizeEvent(QResizeEvent* event)
{
    ExpandableContentItem::resizeEvent(event);
    resizeSubviews();
}

void TelcoContentItem::resizeSubviews()
{
    if (!localeOptions)
        return;
    const double w = width();
    const double h = height();
    // A caption wider than half the item is cut at its tail.
    for (QLabel* caption : {localeLabel, numberLabel, costLabel}) {
        // Always starts from the full text, so a caption cut in a narrow item grows back when the
        // item widens.
        const QString full = caption->property(FullTextProperty).toString();
        const QFontMetrics metrics(caption->font());
        // Text width plus both margins and 2 spare pixels. In an item 300 wide the limit is 150: a
        // caption needing 170 is elided to 150, one needing 120 keeps 120.
        const int natural = metrics.horizontalAdvance(full) + 2 * caption->margin() + 2;
        const int limit = std::max(0, int(w / 2));
        caption->setText(natural > limit ? metrics.elidedText(full, Qt::ElideRight, limit) : full);
        caption->resize(std::min(natural, limit), caption->sizeHint().height());
    }

    TelcoLayoutInput in;
    in.width = w;
    in.height = h;
    in.localeCaption = sizeOf(localeLabel);
    in.numberCaption = sizeOf(numberLabel);
    in.costCaption = sizeOf(costLabel);
    in.popupHeight = localeOptions->sizeHint().height();
    // isHidden tells only whether the label itself was hidden; isVisible would also be false while
    // the tab is not on screen, and the text would then lose its place in the layout.
    if (!infoLabel->isHidden() && !infoLabel->text().isEmpty())
        in.info = sizeOf(infoLabel);
    // The values wrap within their column: its width first, then their heights.
    const int valueWidth = std::max(1, int(telcoLayout(in).costValue.width));
    // The layout runs twice: the first pass, without value heights, serves only to learn the
    // column's width; the second has the heights that the wrapped texts need at that width.
    in.numberValueHeight = numberValue->heightForWidth(valueWidth);
    in.costValueHeight = costValue->heightForWidth(valueWidth);
    const TelcoLayout layout = telcoLayout(in);

    const SbRect box = flipRectYAxis(h, layout.contentBox);
    contentBox->setGeometry(qRound(box.x), qRound(box.y), qRound(box.width), qRound(box.height));
    // Read after the box has been moved, as the children are placed relative to its new position.
    const QPoint origin = contentBox->pos();
    if (layout.info)
        place(infoLabel, *layout.info, h, origin);
    place(localeLabel, layout.localeCaption, h, origin);
    place(localeOptions, layout.popup, h, origin);
    place(numberLabel, layout.numberCaption, h, origin);
    place(numberValue, layout.numberValue, h, origin);
    place(costLabel, layout.costCaption, h, origin);
    place(costValue, layout.costValue, h, origin);
}

}  // namespace FSpace::Client
