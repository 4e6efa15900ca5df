/*
 * Parses XML text into a tree of nodes and writes escaped text and tags. Tags, attributes and text
 * pieces are fragments that point into the source text, still undecoded, so a document copies the
 * text first and holds that copy beside its root. Parsing recurses through parseElement, which
 * reads a tag, collects text and builds children until the matching end tag. Children and text
 * lists lie in one arena, made on first need and owned by the root, while attributes have storage
 * of their own; releaseLists tells these cases apart. References are turned into characters later,
 * by addDecoded.
 */
#include "FEncXml.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>
#include <utility>
#include <vector>

#include "FBlockPool.h"
#include "FEncXmlArena.h"

namespace FSpace {

namespace {

// Markup runs are short: the first characters are looked at in place, and
// only a longer run goes to the C library's (vectorised) routines.
constexpr long ShortRun = 16;

// The text must end with a NUL. The loop stops at a NUL, so the library call is reached when the
// first 16 characters hold neither c nor the end, and may then start at text + 16. Null means c
// does not occur before the NUL.
template <typename T>
inline const T* scanTo(const T* text, T c) noexcept
{
    for (long i = 0; i < ShortRun; ++i) {
        if (text[i] == c) {
            return text + i;
        }
        if (text[i] == 0) {
            return nullptr;
        }
    }
    if constexpr (std::is_same_v<T, char>) {
        return std::strchr(text + ShortRun, c);
    } else {
        return std::wcschr(text + ShortRun, c);
    }
}

template <typename T>
inline const T* findIn(const T* begin, const T* end, T c) noexcept
{
    // Callers pass the position after the last '>' as begin, which may already be the end of the
    // text; an empty range is answered here before anything is read.
    if (begin >= end) {
        return nullptr;
    }
    // With 20 characters left, 16 are compared in place and the other 4 go to memchr or wmemchr;
    // with 16 or fewer, quick equals end and the library is not called.
    const T* const quick = end - begin > ShortRun ? begin + ShortRun : end;
    for (; begin < quick; ++begin) {
        if (*begin == c) {
            return begin;
        }
    }
    if (begin >= end) {
        return nullptr;
    }
    if constexpr (std::is_same_v<T, char>) {
        return static_cast<const char*>(std::memchr(begin, c, static_cast<size_t>(end - begin)));
    } else {
        return std::wmemchr(begin, c, static_cast<size_t>(end - begin));
    }
}

template <typename T>
inline bool isXmlSpace(T c) noexcept
{
    return c == T(' ') || c == T('\t') || c == T('\r') || c == T('\n');
}

template <typename T>
inline const T* skipSpace(const T* p, const T* end) noexcept
{
    while (p < end && isXmlSpace(*p)) {
        ++p;
    }
    return p;
}

// Short markup held in the builder's own width.
template <typename T, size_t N>
struct FXmlLiteral {
    T text[N] = {};
    constexpr FXmlLiteral(const char (&ascii)[N])
    {
        for (size_t i = 0; i < N; ++i) {
            text[i] = static_cast<T>(ascii[i]);
        }
    }
    // N counts the terminating NUL, which is not written: "&amp;" has N = 6 and length 5.
    static constexpr long length = static_cast<long>(N) - 1;
};

template <typename T, size_t N>
inline void appendLiteral(FMStr<T>& out, const FXmlLiteral<T, N>& literal) noexcept
{
    out.append(literal.text, literal.length);
}

template <typename T>
struct Markup {
    static constexpr FXmlLiteral<T, 2> lt{"<"};
    static constexpr FXmlLiteral<T, 2> gt{">"};
    static constexpr FXmlLiteral<T, 3> endOpen{"</"};
    static constexpr FXmlLiteral<T, 2> space{" "};
    static constexpr FXmlLiteral<T, 3> assignQuote{"=\""};
    static constexpr FXmlLiteral<T, 2> quote{"\""};
    static constexpr FXmlLiteral<T, 4> emptyClose{" />"};
    static constexpr FXmlLiteral<T, 6> escQuote{"&#34;"};
    static constexpr FXmlLiteral<T, 6> escAmp{"&amp;"};
    static constexpr FXmlLiteral<T, 6> escLt{"&#60;"};
    // A '>' is escaped in values too, because decodeNextTag takes the first '>' after the '<' as
    // the end of the tag.
    static constexpr FXmlLiteral<T, 6> escGt{"&#62;"};
};

template <typename T>
inline void appendText(FMStr<T>& out, const T* text) noexcept
{
    out.append(text, FStrLength(text));
}

// One character, a NUL included: the builder's append takes a text that
// starts with NUL as empty, so a placeholder is written and then replaced.
template <typename T>
inline void appendChar(FMStr<T>& out, T c) noexcept
{
    if (c != 0) {
        out.append(&c, 1);
        return;
    }
    const T placeholder = T(1);
    out.append(&placeholder, 1);
    out.buffer()[out.length() - 1] = 0;
}

// The hexadecimal digit values of FGStr<T>::hexToUInt16: the whole unit is
// compared, anything else is worth 0.
template <typename T>
inline unsigned hexDigit(T c) noexcept
{
    if (c >= T('0') && c <= T('9')) {
        return static_cast<unsigned>(c - T('0'));
    }
    if (c >= T('a') && c <= T('f')) {
        return static_cast<unsigned>(c - T('a')) + 10;
    }
    if (c >= T('A') && c <= T('F')) {
        return static_cast<unsigned>(c - T('A')) + 10;
    }
    return 0;
}

// Value of a numeric or named reference body; false for an unknown name.
template <typename T>
bool referenceValue(const T* body, long length, unsigned& value) noexcept
{
    if (length >= 1 && body[0] == T('#')) {
        value = 0;
        // The body is what stands between '&' and ';'. For "#x3C" the loop takes two digits: 3,
        // then 3 * 16 + 12 = 60, which is '<'.
        if (length >= 2 && body[1] == T('x')) {
            // Fewer than four digits are zero-filled in front, more are cut to four.
            const long digits = std::min(length - 2, 4L);
            for (long i = 0; i < digits; ++i) {
                value = (value << 4) | hexDigit(body[2 + i]);
            }
            return true;
        }
        // Digits are read up to the first other character. The mask keeps the value within 16 bits
        // at each step, so a long number cannot overflow: "#65601" becomes 65601 & 0xFFFF = 65.
        for (long i = 1; i < length && body[i] >= T('0') && body[i] <= T('9'); ++i) {
            value = (value * 10 + static_cast<unsigned>(body[i] - T('0'))) & 0xFFFFu;
        }
        return true;
    }
    // The names in the table have two to four characters. The check also keeps the copy below
    // inside name, which has no room for a NUL; hence the comparison by length.
    if (length < 2 || length > 4) {
        return false;
    }
    // Names compare exactly, on the low byte of each character.
    char name[4] = {};
    for (long i = 0; i < length; ++i) {
        name[i] = static_cast<char>(static_cast<unsigned char>(body[i]));
    }
    static constexpr struct {
        const char* name;
        char value;
    } entities[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& entity : entities) {
        // The lengths must agree first, or "am" would pass as the beginning of "amp".
        if (std::strlen(entity.name) == static_cast<size_t>(length) &&
            std::memcmp(name, entity.name, static_cast<size_t>(length)) == 0) {
            value = static_cast<unsigned char>(entity.value);
            return true;
        }
    }
    return false;
}

// Attribute storage of one tag. The first few names are looked up in the
// map itself; past that the rest are collected and merged in one sorted
// pass, so a tag with many (or many repeated) names costs n log n, not n².
template <typename T>
class AttributeSink {
public:
    using Fragment = FEncXmlFragment<T>;
    using Attributes = FMap<Fragment, Fragment>;
    using Pair = FPair<Fragment, Fragment>;

    explicit AttributeSink(Attributes& attributes) : m_attributes(attributes) {}

    void add(const Fragment& name, const Fragment& value)
    {
        // Once the map holds eight names, whatever follows waits in m_pending, repeats of the
        // first eight included. Of ten different names, the ninth and tenth are pending, and they
        // reach the map when finish runs.
        if (m_pending.empty() && m_attributes.getCount() < LinearLimit) {
            m_attributes.add(name, value);
        } else {
            m_pending.push_back({name, value});
        }
    }

    // Same result as adding every pending pair with FMap::add: first
    // occurrence keeps its position, the last value wins.
    void finish()
    {
        if (m_pending.empty()) {
            return;
        }
        const long existing = m_attributes.getCount();
        const long total = existing + static_cast<long>(m_pending.size());
        // One index range covers both stores in order of occurrence: map entries first, pending
        // pairs after them. With 8 entries in the map, index 9 is m_pending[1].
        auto nameAt = [&](long i) -> const Fragment& {
            return i < existing ? m_attributes[i].key : m_pending[static_cast<size_t>(i - existing)].first;
        };
        std::vector<long> order(static_cast<size_t>(total));
        for (long i = 0; i < total; ++i) {
            order[static_cast<size_t>(i)] = i;
        }
        // The sort has to be stable. Equal names then keep their order of occurrence, so the front
        // of a group is its first occurrence and the back its last, which is what the loop below
        // relies on.
        std::stable_sort(order.begin(), order.end(), [&](long a, long b) { return less(nameAt(a), nameAt(b)); });

        std::vector<std::pair<long, long>> appended;  // first occurrence, last occurrence
        for (size_t g = 0; g < order.size();) {
            size_t h = g + 1;
            while (h < order.size() && nameAt(order[g]) == nameAt(order[h])) {
                ++h;
            }
            const long first = order[g];
            const long last = order[h - 1];
            // The name already has a place in the map, so at most its value changes. With 8
            // entries, a group from 2 to 9 puts the value of m_pending[1] into entry 2.
            if (first < existing) {
                if (last >= existing) {
                    m_attributes[first].value = m_pending[static_cast<size_t>(last - existing)].second;
                }
            } else {
                appended.emplace_back(first, last);
            }
            g = h;
        }
        // Groups come out in name order; sorting by first occurrence brings back the order of the
        // text. Pending names b, a, b at 8, 9, 10 give (9, 9) and (8, 10), sorted to (8, 10), (9,
        // 9): b comes first, with the value from 10.
        std::sort(appended.begin(), appended.end());
        FList<Pair>& list = m_attributes;
        for (const auto& [first, last] : appended) {
            // Names are unique by now, so the search of FMap::add is not needed.
            list.add(Pair(m_pending[static_cast<size_t>(first - existing)].first,
                          m_pending[static_cast<size_t>(last - existing)].second));
        }
        m_pending.clear();
    }

private:
    static constexpr long LinearLimit = 8;

    // Any strict order that treats the same names as equal as operator== does would serve, since
    // it is used for grouping alone. Length is compared first because it settles most pairs
    // without reading characters.
    static bool less(const Fragment& a, const Fragment& b) noexcept
    {
        if (a.m_length != b.m_length) {
            return a.m_length < b.m_length;
        }
        for (long i = 0; i < a.m_length; ++i) {
            if (a.m_begin[i] != b.m_begin[i]) {
                return a.m_begin[i] < b.m_begin[i];
            }
        }
        return false;
    }

    Attributes& m_attributes;
    std::vector<std::pair<Fragment, Fragment>> m_pending;
};

constexpr unsigned char Utf8Bom[3] = {0xEF, 0xBB, 0xBF};

// A list whose slot array and elements lie in a parse's arena: filled here
// through the list's own fields, and forgotten instead of freed.
template <typename E>
class ArenaList : public FList<E> {
public:
    // The element must lie in the same arena or outlive the list, because the list stores the bare
    // pointer and will be forgotten, not freed.
    static void append(FList<E>& list, E* element, FEncXmlArena& arena)
    {
        // Naming the field through the derived class gives a pointer to a member of FList<E>, so
        // it can be applied to a plain FList<E> that is not an ArenaList.
        E**& items = list.*(&ArenaList::m_items);
        long& count = list.*(&ArenaList::m_count);
        long& capacity = list.*(&ArenaList::m_capacity);
        if (count >= capacity) {
            // The capacity runs 0, 1, 3, 7, 15. The outgrown slot array is not handed back; its
            // bytes stay in the arena until the whole arena goes.
            const long grown = capacity * 2 + 1;
            auto** slots = static_cast<E**>(arena.take(sizeof(E*) * static_cast<size_t>(grown)));
            if (count > 0) {
                std::memcpy(slots, items, sizeof(E*) * static_cast<size_t>(count));
            }
            items = slots;
            capacity = grown;
        }
        items[count++] = element;
    }

    // Overwrites the fields without freeing what they held, so the list must be empty or have its
    // slots in an arena.
    static void adopt(FList<E>& list, E** slots, long count, long capacity) noexcept
    {
        list.*(&ArenaList::m_items) = slots;
        list.*(&ArenaList::m_count) = count;
        list.*(&ArenaList::m_capacity) = capacity;
    }

    // The list must not be empty, and the caller destroys the element itself.
    static void dropLast(FList<E>& list) noexcept { --(list.*(&ArenaList::m_count)); }

    static void forget(FList<E>& list) noexcept { adopt(list, nullptr, 0, 0); }
};

}  // namespace

// The arena of one parse, made when the first child or text needs it.
template <typename T>
struct FEncXmlNode<T>::Parse {
    FEncXmlNode* owner;
    long length;

    // A root such as "<a></a>" has neither text nor children and never gets here, so it stays
    // without an arena. The arena is recorded in the owner at once, so a parse that fails later
    // still releases it through the owner.
    FEncXmlArena& arena()
    {
        if (!owner->m_pArena) {
            owner->m_pArena = FEncXmlArena::create(length);
            owner->m_bOwnsArena = true;
        }
        return *owner->m_pArena;
    }
};

template <typename T>
void* FEncXmlFragment<T>::operator new(size_t size)
{
    // A derived class that inherits this operator asks for another size and is served by the
    // global heap. The operator delete below must make the same choice from the same size, or a
    // block would return to the wrong place.
    return size == sizeof(FEncXmlFragment) ? FBlockPool<sizeof(FEncXmlFragment)>::take() : ::operator new(size);
}

template <typename T>
void FEncXmlFragment<T>::operator delete(void* block, size_t size) noexcept
{
    if (size == sizeof(FEncXmlFragment)) {
        FBlockPool<sizeof(FEncXmlFragment)>::give(block);
    } else {
        ::operator delete(block);
    }
}

template <typename T>
void* FEncXmlNode<T>::operator new(size_t size)
{
    return size == sizeof(FEncXmlNode) ? FBlockPool<sizeof(FEncXmlNode)>::take() : ::operator new(size);
}

template <typename T>
void FEncXmlNode<T>::operator delete(void* block, size_t size) noexcept
{
    if (size == sizeof(FEncXmlNode)) {
        FBlockPool<sizeof(FEncXmlNode)>::give(block);
    } else {
        ::operator delete(block);
    }
}

// The text list of a node lives in a pool block as well.
template <typename T>
FList<FEncXmlFragment<T>>* FEncXmlNode<T>::copyTexts(const FList<Fragment>& texts)
{
    void* block = FBlockPool<sizeof(FList<Fragment>)>::take();
    try {
        // The new list does not lie in any arena, so it can outlive the tree it was copied from.
        // Its fragments still point into the same source text. If the copy throws, the raw block
        // goes back to the pool, as no list exists to be destroyed.
        return new (block) FList<Fragment>(texts);
    } catch (...) {
        FBlockPool<sizeof(FList<Fragment>)>::give(block);
        throw;
    }
}

// For lists made by copyTexts. A list placed in an arena by addText must not come here, since its
// block is not from the pool; releaseLists keeps the two apart by m_pArena.
template <typename T>
void FEncXmlNode<T>::dropTexts(FList<Fragment>* texts) noexcept
{
    if (texts != nullptr) {
        texts->~FList<Fragment>();
        FBlockPool<sizeof(FList<Fragment>)>::give(texts);
    }
}

template <typename T>
void FEncXmlNode<T>::addText(Parse& parse, const Fragment& piece)
{
    FEncXmlArena& arena = parse.arena();
    if (!m_texts) {
        // Most elements hold one piece: the list, its slot and the piece come as one block.
        using TextList = FList<Fragment>;
        constexpr size_t slotsAt = sizeof(TextList);
        constexpr size_t pieceAt = slotsAt + sizeof(Fragment*);
        static_assert(slotsAt % alignof(Fragment*) == 0 && pieceAt % alignof(Fragment) == 0);
        char* block = static_cast<char*>(arena.take(pieceAt + sizeof(Fragment)));
        auto* texts = ::new (block) TextList();
        auto** slots = reinterpret_cast<Fragment**>(block + slotsAt);
        slots[0] = ::new (block + pieceAt) Fragment(piece);
        // Count and capacity are both 1, so a second piece, as in "a<b/>c", makes append take a
        // larger slot array from the arena.
        ArenaList<Fragment>::adopt(*texts, slots, 1, 1);
        m_texts = texts;
        return;
    }
    ArenaList<Fragment>::append(*m_texts, ::new (arena.take(sizeof(Fragment))) Fragment(piece), arena);
}

template <typename T>
void FEncXmlNode<T>::releaseLists() noexcept
{
    if (!m_pArena) {
        // Without an arena the children and texts are ordinary heap and pool objects, as in a
        // copied node, and are freed one by one.
        m_children.removeAll();
        dropTexts(m_texts);
        m_texts = nullptr;
        return;
    }
    if (!m_bOwnsArena) {
        // A node of the tree changes after the parse: its tree has to be walked.
        m_pArena->markHeapParts();
    }
    // Children in the arena are only destroyed, so that their heap parts go;
    // a tree without any has nothing to destroy.
    if (m_pArena->hasHeapParts()) {
        for (FEncXmlNode& child : m_children) {
            child.~FEncXmlNode();
        }
    }
    // The lists must let go of their slots before the arena is destroyed, or they would keep
    // pointers into freed memory. The text list itself lies in the arena too, so its pointer is
    // dropped and not passed to dropTexts.
    ArenaList<FEncXmlNode>::forget(m_children);
    if (m_texts) {
        ArenaList<Fragment>::forget(*m_texts);
        m_texts = nullptr;
    }
    if (m_bOwnsArena) {
        FEncXmlArena::destroy(m_pArena);
    }
    // From here on the node uses heap lists again. For a node inside a tree, the mark set above
    // makes the owner run its destructor later, so that those lists are freed.
    m_pArena = nullptr;
    m_bOwnsArena = false;
}

// A child shares the pointer to its tree's arena, so it reports the bytes of the whole tree, not
// of its own branch.
template <typename T>
size_t FEncXmlNode<T>::arenaBytes() const noexcept
{
    return m_pArena ? m_pArena->heldBytes() : 0;
}

// ---- FEncXmlFragment

template <typename T>
bool FEncXmlFragment<T>::operator==(const FEncXmlFragment& other) const noexcept
{
    if (m_length != other.m_length) {
        return false;
    }
    // Lengths are equal at this point, so the same start means the same characters, and an empty
    // fragment equals another empty one wherever it points.
    if (m_begin == other.m_begin || m_length <= 0) {
        return true;
    }
    if (m_length <= ShortRun) {
        for (long i = 0; i < m_length; ++i) {
            if (m_begin[i] != other.m_begin[i]) {
                return false;
            }
        }
        return true;
    }
    return std::memcmp(m_begin, other.m_begin, sizeof(T) * static_cast<size_t>(m_length)) == 0;
}

// A null text equals an empty fragment. Otherwise both must end together: the fragment "item" does
// not equal "items", because the character after the fourth is not a NUL.
template <typename T>
bool FEncXmlFragment<T>::operator==(const T* text) const noexcept
{
    if (!text) {
        return m_length == 0;
    }
    for (long i = 0; i < m_length; ++i) {
        // A NUL in text ends it before the fragment does.
        if (text[i] == 0 || text[i] != m_begin[i]) {
            return false;
        }
    }
    return text[m_length < 0 ? 0 : m_length] == 0;
}

// ---- FEncXmlNode

template <typename T>
FEncXmlNode<T>::FEncXmlNode(const T* text, long length)
{
    long end = 0;
    bool selfClosing = false;
    if (!parseXML(text, length, end, selfClosing)) {
        // A failed parse may leave a tag and some children behind. Clearing them leaves a null
        // tag, which is what loadXml checks.
        clear();
    }
}

template <typename T>
FEncXmlNode<T>::FEncXmlNode(const char* text, long length, long& end) requires std::is_same_v<T, char>
{
    // clang instantiates constrained members for every width; the body is narrow only.
    if constexpr (std::is_same_v<T, char>) {
        bool selfClosing = false;
        if (!parseXML(text, length, end, selfClosing)) {
            clear();
        }
    }
}

// The arena is not shared with the copy. The fragments are, so the source text must live as long
// as the copy does.
template <typename T>
FEncXmlNode<T>::FEncXmlNode(const FEncXmlNode& other)
    : m_tag(other.m_tag), m_children(other.m_children), m_attributes(other.m_attributes)
{
    if (other.m_texts) {
        m_texts = copyTexts(*other.m_texts);
    }
}

template <typename T>
FEncXmlNode<T>::FEncXmlNode(FEncXmlNode&& other) noexcept
{
    *this = std::move(other);
}

template <typename T>
FEncXmlNode<T>& FEncXmlNode<T>::operator=(const FEncXmlNode& other)
{
    if (this != &other) {
        // The copy is made before this node is cleared. That keeps the node intact if copying
        // throws, and lets a node be assigned from one of its own descendants, which clearing
        // would destroy.
        FEncXmlNode copy(other);
        *this = std::move(copy);
    }
    return *this;
}

template <typename T>
FEncXmlNode<T>& FEncXmlNode<T>::operator=(FEncXmlNode&& other) noexcept
{
    if (this == &other) {
        return *this;
    }
    clear();
    if (other.m_pArena && !other.m_bOwnsArena) {
        // Its lists belong to another tree's arena, which may go first.
        m_tag = other.m_tag;
        m_children = other.m_children;
        if (other.m_texts) {
            m_texts = copyTexts(*other.m_texts);
        }
        m_attributes = other.m_attributes;
        return *this;
    }
    // Lists and arena move together, since the lists point into it. The children need no update:
    // they refer to the arena itself, not to the root that owns it. The other node is left without
    // an arena and with a null tag.
    m_tag = std::exchange(other.m_tag, Fragment());
    m_children = std::move(other.m_children);
    m_texts = std::exchange(other.m_texts, nullptr);
    m_attributes = std::move(other.m_attributes);
    m_pArena = std::exchange(other.m_pArena, nullptr);
    m_bOwnsArena = std::exchange(other.m_bOwnsArena, false);
    return *this;
}

template <typename T>
FEncXmlNode<T>::~FEncXmlNode()
{
    releaseLists();
}

template <typename T>
void FEncXmlNode<T>::clear() noexcept
{
    m_tag = Fragment();
    releaseLists();
    m_attributes.removeAll();
}

template <typename T>
bool FEncXmlNode<T>::parseXML(const T* text, long length, long& end, bool& selfClosing)
{
    // The shortest element, "<a/>", has four characters.
    if (!text || length < 4) {
        return false;
    }
    // True without an element: the tag stays as it was, so callers have to test it for null as
    // well as rely on the result.
    if (text[0] != T('<')) {
        return true;
    }
    // An arena serves a single parse, so what an earlier one left goes first.
    releaseLists();
    Parse parse{this, length};
    return parseElement(parse, text, length, end, selfClosing, 1);
}

// Reads one element from its '<' and sets end to the index of its last '>', counted from that '<'.
// In "<a>x<b/>y</a>" the tag ends at 2, "x" is the text at 3, the child at 4 reports an end of 3,
// so reading goes on after 7; "y" is the text at 8 and the end tag gives 12.
template <typename T>
bool FEncXmlNode<T>::parseElement(Parse& parse, const T* text, long length, long& end, bool& selfClosing, long depth)
{
    if (!text || length < 4) {
        return false;
    }
    if (text[0] != T('<')) {
        return true;
    }
    // The root has depth 1. The limit bounds the recursion and with it the stack used; one element
    // nested too deeply fails the whole parse.
    if (depth > MaxDepth) {
        return false;
    }
    // decodeNextTag adds to the map without emptying it, so it has to be empty beforehand.
    m_attributes.removeAll();
    long tagEnd = 0;
    bool tagSelfClosing = false;
    if (!readTag(text, tagEnd, tagSelfClosing)) {
        return false;
    }
    // The attributes of a child are not stored in the arena, so its destructor has to run; the
    // mark makes releaseLists walk the children. For the root no arena exists yet at this point,
    // and its attributes go with the node itself.
    if (m_pArena && !m_attributes.isEmpty()) {
        m_pArena->markHeapParts();
    }
    selfClosing = tagSelfClosing;
    if (tagSelfClosing) {
        end = tagEnd;
        return true;
    }

    const T* const limit = text + length;
    long pos = tagEnd;
    for (;;) {
        // pos is the '>' of the tag or child read last. Without a further '<' the element is never
        // closed, and the parse fails.
        const T* open = findIn(text + pos + 1, limit, T('<'));
        if (!open) {
            return false;
        }
        const long at = static_cast<long>(open - text);
        // Two tags in a row give no text piece, while white space between them does.
        if (at > pos + 1) {
            addText(parse, Fragment(text + pos + 1, at - pos - 1));
        }
        if (at + 1 < length && open[1] == T('/')) {
            // The end tag's name runs to the first '>': it matches when the
            // tag's characters are followed by that '>' (a tag holds none).
            const T* name = open + 2;
            const long n = m_tag.m_length;
            if (limit - name <= n || name[n] != T('>')) {
                return false;
            }
            for (long i = 0; i < n; ++i) {
                if (name[i] != m_tag.m_begin[i]) {
                    return false;
                }
            }
            end = static_cast<long>(name + n - text);
            return true;
        }
        // The child is parsed in place, in the arena.
        FEncXmlArena& arena = parse.arena();
        static_assert(alignof(FEncXmlNode) <= FEncXmlArena::Alignment);
        auto* child = ::new (arena.take(sizeof(FEncXmlNode))) FEncXmlNode;
        // m_bOwnsArena stays false in a child, so that the root alone destroys the arena.
        child->m_pArena = &arena;
        ArenaList<FEncXmlNode>::append(m_children, child, arena);
        long childEnd = 0;
        bool childSelfClosing = false;
        // The child is already in the list when it fails. It is destroyed here and taken out,
        // because the later walk over the children would no longer find it; its memory stays in
        // the arena. The failure passes up through all levels to the root.
        if (!child->parseElement(parse, open, length - at, childEnd, childSelfClosing, depth + 1) ||
            child->m_tag.isNull()) {
            child->~FEncXmlNode();
            ArenaList<FEncXmlNode>::dropLast(m_children);
            return false;
        }
        // childEnd counts from the child's own '<', so the child's position is added.
        pos = at + childEnd;
    }
}

// decodeNextTag for a tag that starts at text[0]: a name that ends at '>'
// (no attributes) is read in one pass, anything else by decodeNextTag.
template <typename T>
bool FEncXmlNode<T>::readTag(const T* text, long& end, bool& selfClosing)
{
    // The scan has no length and relies on the NUL behind the text. For "<item/>" it stops at 6,
    // sees the slash before the '>', and gives the name "item" with end 6.
    const T* const begin = text + 1;
    const T* p = begin;
    while (*p != T('>') && *p != T(' ') && *p != 0) {
        ++p;
    }
    if (*p != T('>')) {
        return FEncXml<T>::decodeNextTag(text, m_tag, m_attributes, end, selfClosing);
    }
    end = static_cast<long>(p - text);
    selfClosing = p[-1] == T('/');
    const T* const nameEnd = selfClosing && p - 1 >= begin ? p - 1 : p;
    m_tag = Fragment(begin, static_cast<long>(nameEnd - begin));
    return true;
}

// Looks at the direct children, not at deeper levels, and compares the tag exactly as it is
// written in the text.
template <typename T>
FList<FEncXmlNode<T>> FEncXmlNode<T>::getElementsByTagName(const T* name) const
{
    FList<FEncXmlNode> found;
    for (const FEncXmlNode& child : m_children) {
        if (child.m_tag == name) {
            found.add(child);
        }
    }
    return found;
}

// The name is cut at a NUL inside the tag, which a text loaded with an explicit length may
// contain. A null or empty tag gives an empty name.
template <typename T>
FMStr<T> FEncXmlNode<T>::TagName() const
{
    FMStr<T> name;
    if (m_tag.m_begin && m_tag.m_length > 0 && m_tag.m_begin[0] != 0) {
        long n = 1;
        while (n < m_tag.m_length && m_tag.m_begin[n] != 0) {
            ++n;
        }
        name.append(m_tag.m_begin, n);
    }
    return name;
}

// ---- FEncXmlDocument

template <typename T>
bool FEncXmlDocument<T>::loadXml(const T* text)
{
    // The C library's scan: a document is long enough for it to pay.
    long length = 0;
    if constexpr (std::is_same_v<T, char>) {
        length = text ? static_cast<long>(std::strlen(text)) : 0;
    } else {
        length = text ? static_cast<long>(std::wcslen(text)) : 0;
    }
    if (length == 0) {
        return false;
    }
    // The root's fragments point into this buffer, so the copy must not be changed or released
    // while nodes are in use. The caller's own text is no longer needed after the call.
    FRef<FMStr<T>> copy(new FMStr<T>());
    copy->append(text, length);
    FRef<FEncXmlNode<T>> root(new FEncXmlNode<T>(copy->buffer(), length));
    // The members have not been touched yet, so after a failed load the previous document remains.
    if (root->m_tag.isNull()) {
        return false;
    }
    // The root is replaced before the text, so the old one is let go while the text it points into
    // is still held.
    m_root = root;
    m_text = copy;
    return true;
}

template <typename T>
bool FEncXmlDocument<T>::loadXml(const char* text, long length, long& end) requires std::is_same_v<T, char>
{
    if constexpr (!std::is_same_v<T, char>) {
        return false;
    } else {
        if (!text) {
            return false;
        }
        if (length >= static_cast<long>(sizeof Utf8Bom) && std::memcmp(text, Utf8Bom, sizeof Utf8Bom) == 0) {
            text += sizeof Utf8Bom;
            length -= static_cast<long>(sizeof Utf8Bom);
        }
        // Shorter texts cannot hold an element; a leading NUL (which the
        // builder would not copy) cannot start one either.
        if (length < 4 || text[0] == 0) {
            return false;
        }
        FRef<FMStr<char>> copy(new FMStr<char>());
        copy->append(text, length);
        long rootEnd = 0;
        FRef<FEncXmlNode<char>> root(new FEncXmlNode<char>(copy->buffer(), length, rootEnd));
        if (root->m_tag.isNull()) {
            return false;
        }
        m_root = root;
        m_text = copy;
        // This is the index of the root's last '>' in the copied text, so a skipped byte order
        // mark is not counted. What follows the root is not examined: "<a></a>rest" loads with end
        // 6.
        end = rootEnd;
        return true;
    }
}

// ---- FEncXml: reading

template <typename T>
bool FEncXml<T>::decodeNextTag(const T* text, Fragment& name, Attributes& attributes, long& end, bool& selfClosing)
{
    if (!text) {
        return false;
    }
    // Text before the first '<' is skipped. Without any '<' the result is false and end is left
    // alone, whereas a '<' without a '>' sets end to -1, so a caller can recognise a tag that is
    // cut off.
    const T* open = scanTo(text, T('<'));
    if (!open) {
        return false;
    }
    const T* close = scanTo(open, T('>'));
    if (!close) {
        end = -1;
        return false;
    }
    end = static_cast<long>(close - text);
    selfClosing = close[-1] == T('/');
    const T* const begin = open + 1;
    const T* const limit = selfClosing ? close - 1 : close;
    // "</>" leaves the slash both after '<' and before '>'.
    const T* const contentEnd = limit < begin ? begin : limit;

    // Without a space the tag has just a name, and the map is left as the caller passed it.
    const T* space = findIn(begin, contentEnd, T(' '));
    if (!space) {
        name = Fragment(begin, static_cast<long>(contentEnd - begin));
        return true;
    }
    name = Fragment(begin, static_cast<long>(space - begin));

    AttributeSink<T> sink(attributes);
    const T* pos = skipSpace(space + 1, contentEnd);
    // Reads name, '=' and value in turn. In "<a x="1" y=2>" the quoted value ends at its closing
    // quote and the bare one at a space or the end of the tag. Values are stored undecoded. A rest
    // without '=' or without a closing quote ends the loop, and what was collected before it is
    // kept.
    while (pos < contentEnd) {
        const T* equals = findIn(pos, contentEnd, T('='));
        if (!equals) {
            break;
        }
        const Fragment attributeName(pos, static_cast<long>(equals - pos));
        const T* value = equals + 1;
        if (value < contentEnd && *value == T('"')) {
            const T* closing = findIn(value + 1, contentEnd, T('"'));
            if (!closing) {
                break;
            }
            sink.add(attributeName, Fragment(value + 1, static_cast<long>(closing - value - 1)));
            pos = skipSpace(closing + 1, contentEnd);
            continue;
        }
        const T* valueEnd = findIn(value, contentEnd, T(' '));
        if (!valueEnd) {
            sink.add(attributeName, Fragment(value, static_cast<long>(contentEnd - value)));
            break;
        }
        sink.add(attributeName, Fragment(value, static_cast<long>(valueEnd - value)));
        pos = skipSpace(valueEnd + 1, contentEnd);
    }
    // Every way out of the loop leads here. Without this call, names still waiting in the sink
    // would be lost.
    sink.finish();
    return true;
}

template <typename T>
void FEncXml<T>::addDecoded(FMStr<T>& out, const T* text, long length)
{
    if (!text || length <= 0) {
        return;
    }
    // The next ';' is remembered, so a text of many '&' without ';' is
    // searched once, not once per '&'. -2: not searched yet, -1: none left.
    long semicolon = -2;
    long i = 0;
    // Both the length and a NUL end the text. For "a&lt;b" the run "a" is copied, the ';' is found
    // at 4, the body "lt" gives '<', and reading goes on at 5 with "b".
    while (i < length && text[i] != 0) {
        long run = i;
        while (run < length && text[run] != 0 && text[run] != T('&')) {
            ++run;
        }
        if (run > i) {
            out.append(text + i, run - i);
            i = run;
        }
        if (i >= length || text[i] == 0) {
            break;
        }
        // A remembered ';' behind the current position belongs to an earlier reference, so the
        // search is repeated from here.
        if (semicolon == -2 || (semicolon >= 0 && semicolon <= i)) {
            const T* found = findIn(text + i + 1, text + length, T(';'));
            semicolon = found ? static_cast<long>(found - text) : -1;
        }
        // No ';' follows, so this '&' cannot begin a reference and is copied as a plain character.
        if (semicolon < 0) {
            appendChar(out, T('&'));
            ++i;
            continue;
        }
        unsigned value = 0;
        if (referenceValue(text + i + 1, semicolon - i - 1, value)) {
            if constexpr (std::is_same_v<T, char>) {
                // referenceValue gives up to 16 bits, of which narrow text takes the low byte.
                appendChar(out, static_cast<char>(static_cast<unsigned char>(value & 0xFFu)));
            } else {
                appendChar(out, static_cast<wchar_t>(value));
            }
        } else {
            // Nothing is appended for an unknown name, and the step below passes its ';':
            // "a&foo;b" gives "ab".
            f_dbg_breakpoint();
        }
        i = semicolon + 1;
    }
}

// ---- FEncXml: writing

template <typename T>
void FEncXml<T>::addEncoded(FMStr<T>& out, const T* text, long length)
{
    if (!text) {
        return;
    }
    long i = 0;
    for (;;) {
        long run = i;
        while ((length < 0 || run < length) && text[run] != 0 && text[run] != T('"') && text[run] != T('&') &&
               text[run] != T('<') && text[run] != T('>')) {
            ++run;
        }
        if (run > i) {
            out.append(text + i, run - i);
        }
        if ((length >= 0 && run >= length) || text[run] == 0) {
            return;
        }
        switch (text[run]) {
        case T('"'):
            appendLiteral(out, Markup<T>::escQuote);
            break;
        case T('&'):
            appendLiteral(out, Markup<T>::escAmp);
            break;
        case T('<'):
            appendLiteral(out, Markup<T>::escLt);
            break;
        // The run stops at four characters or at the end, and the end was handled above, so '>' is
        // what remains here.
        default:
            appendLiteral(out, Markup<T>::escGt);
            break;
        }
        i = run + 1;
    }
}

namespace {

// Each attribute with a non-empty name and value, in map order.
template <typename T>
void appendAttributes(FMStr<T>& out, const FMap<const T*, const T*>* attributes)
{
    if (!attributes) {
        return;
    }
    for (const auto& attribute : *attributes) {
        if (!attribute.key || !attribute.key[0] || !attribute.value || !attribute.value[0]) {
            continue;
        }
        appendLiteral(out, Markup<T>::space);
        // The name is written as given, without escaping, so it must already be a proper XML name;
        // the value below is escaped.
        appendText(out, attribute.key);
        appendLiteral(out, Markup<T>::assignQuote);
        FEncXml<T>::addEncoded(out, attribute.value, -1);
        appendLiteral(out, Markup<T>::quote);
    }
}

}  // namespace

// The attributes may be null. The caller closes the element with addCloseTag and the same name,
// since the reader compares the two.
template <typename T>
void FEncXml<T>::addOpenTag(FMStr<T>& out, const T* name, const FMap<const T*, const T*>* attributes)
{
    appendLiteral(out, Markup<T>::lt);
    appendText(out, name);
    appendAttributes(out, attributes);
    appendLiteral(out, Markup<T>::gt);
}

// No space is put before the '>', because parseElement expects it directly behind the name.
template <typename T>
void FEncXml<T>::addCloseTag(FMStr<T>& out, const T* name)
{
    appendLiteral(out, Markup<T>::endOpen);
    appendText(out, name);
    appendLiteral(out, Markup<T>::gt);
}

// A given attribute name is written even when its value is null or empty, as in <n a="" />, unlike
// in the map variant below, which leaves out such pairs.
template <typename T>
void FEncXml<T>::addTag(FMStr<char>& out, const char* name, const char* attributeName, const char* attributeValue)
    requires std::is_same_v<T, char>
{
    appendLiteral(out, Markup<char>::lt);
    appendText(out, name);
    if (attributeName) {
        appendLiteral(out, Markup<char>::space);
        appendText(out, attributeName);
        appendLiteral(out, Markup<char>::assignQuote);
        FEncXml<char>::addEncoded(out, attributeValue, -1);
        appendLiteral(out, Markup<char>::quote);
    }
    appendLiteral(out, Markup<char>::emptyClose);
}

template <typename T>
void FEncXml<T>::addTag(FMStr<char>& out, const char* name, const FMap<const char*, const char*>* attributes)
    requires std::is_same_v<T, char>
{
    appendLiteral(out, Markup<char>::lt);
    appendText(out, name);
    appendAttributes<char>(out, attributes);
    appendLiteral(out, Markup<char>::emptyClose);
}

// The member definitions are in this source file, so other sources can link against the two
// character types instantiated here; another one would need its own lines.
template class FEncXmlFragment<char>;
template class FEncXmlFragment<wchar_t>;
template class FEncXmlNode<char>;
template class FEncXmlNode<wchar_t>;
template class FEncXmlDocument<char>;
template class FEncXmlDocument<wchar_t>;
template class FEncXml<char>;
template class FEncXml<wchar_t>;

}  // namespace FSpace
