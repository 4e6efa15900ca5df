// Port-mapper messages of the server over mapped connections that record
// what reaches them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FComMessage.h"
#include "FComScriptedTransporter.h"
#include "FLogMem.h"
#include "KmoRemotePortmapper.h"
#include "TransportTestKit.h"

using namespace FSpace;

namespace {

// Stands in for a real connection and notes each call under its own name in a list shared by all
// connections of a test, so that one comparison shows both which connection was reached and in
// what order. The script given to the base only satisfies its constructor.
class RecordingTransporter : public FTest::FComScriptedTransporter {
public:
    explicit RecordingTransporter(std::vector<std::string>& calls, const std::string& name)
        : FComScriptedTransporter(FRef<FTest::FComTransporterScript>(new FTest::FComTransporterScript("m", true))),
          m_calls(calls), m_name(name)
    {
    }
    bool send(TFBinary<unsigned char>& data) override
    {
        // Empty data may come with a null pointer, from which a std::string must not be built, so
        // an empty literal takes its place. An empty packet is then noted as "first send ".
        m_calls.push_back(m_name + " send " +
                          std::string(reinterpret_cast<const char*>(data.Data() ? data.Data() : (const unsigned char*)""),
                                      static_cast<size_t>(data.Size())));
        return true;
    }
    void stopSending() override { m_calls.push_back(m_name + " stopSending"); }
    void stopReceiving() override { m_calls.push_back(m_name + " stopReceiving"); }

private:
    std::vector<std::string>& m_calls;
    std::string m_name;
};

// Counts the records and still passes them on to the memory book, so a test can check both the
// number of lines and their text.
class CountingBook : public FLogBookMem {
public:
    CountingBook() : FLogBookMem(4096) {}
    void add(const FLogRecord& record) override
    {
        ++adds;
        FLogBookMem::add(record);
    }
    size_t adds = 0;
};

struct PortMapper : ::testing::Test {
    void SetUp() override
    {
        book = FRef<FLogBook>(new CountingBook());
        mapper.attachLogBook(book);
        FRef<KmoRemotePortmapper::Mapping> mapping(new KmoRemotePortmapper::Mapping(L"m", FRef<FComServerSocket>()));
        // Two connections share number 7 on purpose. The one added first must receive the packets,
        // so the order of these calls matters.
        mapper.addMappingConnection(7, mapping, FRef<FComTransporter>(new RecordingTransporter(calls, "first")));
        mapper.addMappingConnection(7, mapping, FRef<FComTransporter>(new RecordingTransporter(calls, "second")));
        mapper.addMappingConnection(8, mapping, FRef<FComTransporter>(new RecordingTransporter(calls, "eight")));
    }
    // Hands a message straight to the mapper, without any transport. The content is passed with
    // its length, so an empty one is a valid case.
    void receive(const std::string& header, const std::string& content = "")
    {
        FComMessage message(FComMessage::EncodingPlain);
        message.Header(header.c_str());
        message.Content(content.data(), static_cast<long>(content.size()));
        mapper.processMessage(message);
    }
    static std::string packet(const std::string& children) { return "<PortmapperPacket>" + children + "</PortmapperPacket>"; }
    // The cast holds because SetUp puts a CountingBook into book and nothing replaces it.
    size_t logged() { return static_cast<CountingBook*>(book.get())->adds; }
    std::string loggedText()
    {
        FGStr<wchar_t> text;
        book->getSessionTransferLog(text);
        std::string narrow;
        for (long i = 0; i < text.length(); ++i) {
            // Keeps only the low part of each wide character, which is enough for the plain ASCII
            // headers used here.
            narrow.push_back(static_cast<char>(text.c_str()[i]));
        }
        return narrow;
    }

    // Declared before mapper, and so destroyed after it: the recording connections held by the
    // mapper keep a reference to this list.
    std::vector<std::string> calls;
    FRef<FLogBook> book;
    KmoRemotePortmapper mapper;
};

TEST_F(PortMapper, PacketsReachTheFirstConnectionOfTheirNumber)
{
    // A plain packet is sent on. With bShutdown 1 or a nonzero iError the content is dropped and
    // sending stops, and the error also stops receiving: number 8 with bShutdown 0 and iError 5
    // gives stopSending, then stopReceiving. An unknown or unreadable number reaches no connection
    // but is still logged. A header with another root element, or none, is not even logged.
    struct Case {
        std::string header;
        std::string content;
        std::vector<std::string> calls;
        size_t logLines;
    } cases[] = {
        {packet("<iConnectionId>7</iConnectionId>"), "abc", {"first send abc"}, 1},
        {packet("<iConnectionId>7</iConnectionId>"), "", {"first send "}, 1},
        {packet("<iConnectionId>8</iConnectionId><bShutdown>1</bShutdown>"), "ignored", {"eight stopSending"}, 1},
        {packet("<iConnectionId>8</iConnectionId><bShutdown>0</bShutdown><iError>5</iError>"), "x",
         {"eight stopSending", "eight stopReceiving"}, 1},
        {packet("<iConnectionId>8</iConnectionId><bShutdown>1</bShutdown><iError>-1</iError>"), "",
         {"eight stopSending", "eight stopReceiving"}, 1},
        {packet("<iConnectionId>9</iConnectionId>"), "abc", {}, 1},
        {packet("<iConnectionId>abc</iConnectionId>"), "abc", {}, 1},
        {packet(""), "abc", {}, 1},
        {"<Other><iConnectionId>7</iConnectionId></Other>", "abc", {}, 0},
        {"<PortmapperPacketX/>", "abc", {}, 0},
        {"not xml", "abc", {}, 0},
        {"", "abc", {}, 0},
    };
    for (const Case& c : cases) {
        // Only the list of calls is cleared. The mapper is shared by all cases, so connection 8
        // must still be found after an earlier case has shut it down.
        calls.clear();
        const size_t before = logged();
        const std::string textBefore = loggedText();
        receive(c.header, c.content);
        EXPECT_EQ(calls, c.calls) << c.header;
        EXPECT_EQ(logged() - before, c.logLines) << c.header;
        // The logged line repeats the header as received. Comparing the whole text also shows that
        // the content is not logged.
        const std::string line = "\tPortmapper\tReceived Packager message\t" + c.header + "\n";
        EXPECT_EQ(loggedText(), textBefore + (c.logLines == 1 ? line : "")) << c.header;
    }
}

TEST_F(PortMapper, LookupAndConnectionsOutliveTheTable)
{
    // An unknown number gives an empty reference, not a new entry.
    EXPECT_FALSE(mapper.getMappingConnection(1));
    const FRef<KmoRemotePortmapper::MappingConnection> found = mapper.getMappingConnection(8);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, 8);
    // Error 0 stops sending only. Compare the nonzero errors in the table above, which stop
    // receiving too.
    mapper.processShutdown(found, 0);
    EXPECT_EQ(calls, std::vector<std::string>{"eight stopSending"});
    KmoRemotePortmapper withoutBook;
    FComMessage message(FComMessage::EncodingPlain);
    message.Header(packet("<iConnectionId>1</iConnectionId>").c_str());
    // Neither a log book nor a connection exists here. The call only has to return without
    // touching either.
    withoutBook.processMessage(message);
}

TEST(PortMapperMapping, ItsEndStopsItsListeningServer)
{
    FRef<FComServerSocket> server(new FComServerSocket(30, 30));
    server->Host(L"127.0.0.1");
    server->Port(FTest::FFreeLoopbackPort());
    ASSERT_TRUE(server->startServer(nullptr));
    {
        // Both holders of the mapping, this reference and the mapper's connection, end with this
        // block. The outer reference keeps the server object itself alive so that it can be asked
        // afterwards.
        FRef<KmoRemotePortmapper::Mapping> mapping(new KmoRemotePortmapper::Mapping(L"m", server));
        KmoRemotePortmapper mapper;
        mapper.addMappingConnection(1, mapping, FRef<FComTransporter>());
    }
    // Only the first stop after a start answers true.
    EXPECT_FALSE(server->stopServer()) << "the last connection's mapping stopped the server as it went";
}

}  // namespace
