/*
 * Tests the cloud side of show sync: show codes and publisher keys, parsing of the cloud host
 * setting, which messages the publisher forwards, the CloudLink modes and status line, and how
 * cloud settings persist in the plugin state. The two CloudShow tests run end to end.
 * CloudRelayRig starts a one-node NATS server with JetStream and then the relay gateway, both as
 * child processes on loopback. A master Instance publishes through the gateway and a slave
 * Instance follows it by show code. These tests skip when nats-server is absent and fail when the
 * gateway never reports its port.
 */
#include "PeerProcess.h"
#include "ProcessorFixture.h"
#include "TestHelpers.h"
#include "persistence/StateDocument.h"
#include "plugin/PluginProcessor.h"
#include "sync/CloudLink.h"
#include "sync/CloudPublisher.h"
#include "sync/ShowCode.h"

#include <gtest/gtest.h>

#include <set>

using namespace vexora;
using namespace vexora::test;

namespace
{
// Builds a var holding a new DynamicObject with the given properties set in list order; the var
// takes ownership through the object's reference count.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : members)
        o->setProperty (name, value);
    return juce::var (o);
}

// Serialises a cue message stamped with the current wall-clock time in milliseconds, whose meta
// names the section and song with index always 0.
juce::String cueMessage (const juce::String& section, const juce::String& song)
{
    return juce::JSON::toString (object ({ { "type", "cue" },
                                           { "ts", juce::Time::currentTimeMillis() },
                                           { "meta", object ({ { "section", section }, { "song", song }, { "index", 0 } }) } }));
}

// One song, made active song 0, whose marker i sits at 8*i bars and 120 bpm, so { Verse, Chorus }
// puts Verse at 0.0 and Chorus at 8.0.
juce::String setlistDocument (const juce::String& song, const juce::StringArray& markers)
{
    juce::Array<juce::var> markerObjects;
    for (int i = 0; i < markers.size(); ++i)
        markerObjects.add (object ({ { "name", markers[i] }, { "bars", 8.0 * i }, { "bpm", 120.0 } }));

    return juce::JSON::toString (object ({ { "activeSong", 0 }, { "songs", juce::Array<juce::var> { object ({ { "name", song }, { "markers", markerObjects } }) } } }));
}

// Binding a listener to port 0 lets the OS choose a free loopback port; the listener closes on
// return, leaving the port for the NATS server to bind.
int freePort()
{
    juce::StreamingSocket socket;
    socket.createListener (0, "127.0.0.1");
    return socket.getBoundPort();
}

// True when a TCP connect to the loopback port succeeds within 200 ms; polled until the NATS
// server accepts clients.
bool canConnect (int port)
{
    juce::StreamingSocket socket;
    return socket.connect ("127.0.0.1", port, 200);
}

/** A one-node NATS server with JetStream and a gateway in front of it, both
    on loopback, for as long as the object lives. */
struct CloudRelayRig
{
    // Leaves nats null when the nats-server binary is absent, which the tests treat as a reason to
    // skip. Leaves port at 0 when NATS is not reachable within 20 s or when the gateway's first
    // line is not its listening address.
    CloudRelayRig()
    {
        if (! juce::File ("/usr/sbin/nats-server").existsAsFile())
            return;

        // JetStream keeps its data in this fresh temp folder, and the destructor deletes it.
        store.createDirectory();
        const auto natsPort = freePort();
        nats = std::make_unique<PeerProcess> (std::vector<std::string> {
            "/usr/sbin/nats-server",
            "-a",
            "127.0.0.1",
            "-p",
            std::to_string (natsPort),
            "-js",
            "-sd",
            store.getFullPathName().toStdString() });
        // The gateway starts only once NATS accepts connections, because it is given this NATS
        // URL.
        if (! waitUntil ([&]
                         { return canConnect (natsPort); },
                         20000))
            return;

        // Port 0 lets the gateway choose its own port and report it on its first output line; a
        // replica count of 1 suits the one-node server.
        gateway = std::make_unique<PeerProcess> (std::vector<std::string> {
            VEXORA_CLOUD_RELAY_PATH,
            "--listen",
            "127.0.0.1",
            "--port",
            "0",
            "--replicas",
            "1",
            "--nats",
            "nats://127.0.0.1:" + std::to_string (natsPort) });
        // Waits up to 30 s for the listening line and takes the digits after its last colon as the
        // port.
        const auto line = gateway->readLine (30000);
        if (line.has_value() && line->find ("listening on 127.0.0.1:") != std::string::npos)
            port = std::stoi (line->substr (line->rfind (':') + 1));
    }

    // The gateway goes first, then the NATS server it talks to, and the store folder is removed
    // last.
    ~CloudRelayRig()
    {
        gateway.reset();
        nats.reset();
        store.deleteRecursively();
    }

    // getNonexistentChildFile picks an unused name; the folder is created only when nats-server is
    // found.
    juce::File store = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("vexora-nats", "");
    std::unique_ptr<PeerProcess> nats, gateway;
    // The gateway's port, still 0 until its listening line has been parsed.
    int port = 0;
};

/** A processor off the fixed ports and out of the library folders. */
struct Instance
{
    // Starts from isolatedOptions and replaces only the sync client options, which lets the slave
    // be pointed at the rig's gateway port.
    explicit Instance (CueSyncClientOptions sync = {})
    {
        auto options = isolatedOptions();
        options.syncClient = sync;
        processor = std::make_unique<TempolisAudioProcessor> (options);
    }

    std::unique_ptr<TempolisAudioProcessor> processor;
};
} // namespace

//==============================================================================
TEST (ShowCodes, AreShortEasyToReadAndRandom)
{
    // Characters easily confused with one another; no generated code may contain any of them.
    const juce::String lookAlikes = "0OQD1IL72Z5S8B6GUV";
    std::set<juce::String> codes;
    for (int i = 0; i < 2000; ++i)
    {
        const auto code = showcode::makeShowCode();
        ASSERT_EQ (code.length(), showcode::codeLength);
        ASSERT_TRUE (code.containsOnly (showcode::alphabet)) << code;
        ASSERT_FALSE (code.containsAnyOf (lookAlikes)) << code;
        ASSERT_TRUE (showcode::isValid (code));
        codes.insert (code);
    }
    // 18^6 codes: two thousand draws almost never repeat.
    EXPECT_GE (codes.size(), 1995u);

    // The key is lowercase hex, two characters per byte, and two calls give different keys;
    // maskedKey shows four stars followed by the last four characters.
    const auto key = showcode::makePublisherKey();
    EXPECT_EQ (key.length(), 2 * showcode::keyBytes);
    EXPECT_TRUE (key.containsOnly ("0123456789abcdef"));
    EXPECT_NE (key, showcode::makePublisherKey());
    EXPECT_EQ (showcode::maskedKey (key), "****" + key.getLastCharacters (4));

    // normalise trims, upper-cases and drops the dash. The bad inputs are empty, too short,
    // containing punctuation and too long.
    EXPECT_EQ (showcode::normalise ("  k7m-4tx "), "K7M4TX");
    for (const char* bad : { "", "ABC", "AB.CD", "ABCDEFGHJKMNPQRST" })
        EXPECT_FALSE (showcode::isValid (bad)) << bad;
}

TEST (CloudEndpoint, ReadsTheHostSetting)
{
    struct Case
    {
        const char* setting;
        const char* host;
        int port;
        bool tls;
    };
    // No scheme and no port means TLS on 443. With no scheme, the port decides, so 443 keeps TLS
    // and 8080 drops it. An explicit scheme is case-insensitive and overrides this. Spaces are
    // trimmed, a path is ignored, brackets are removed from an IPv6 host, and a non-numeric port
    // gives port 0 without TLS.
    const Case cases[] = {
        { "relay.example.org", "relay.example.org", 443, true },
        { "relay.example.org:8080", "relay.example.org", 8080, false },
        { " wss://relay.example.org ", "relay.example.org", 443, true },
        { "wss://relay.example.org:8443/ws", "relay.example.org", 8443, true },
        { "relay.example.org:443", "relay.example.org", 443, true },
        { "ws://127.0.0.1:8081", "127.0.0.1", 8081, false },
        { "WSS://[::1]:9443", "::1", 9443, true },
        { "relay.example.org:http", "relay.example.org", 0, false },
    };
    for (const auto& c : cases)
    {
        const auto endpoint = CloudEndpoint::parse (c.setting);
        EXPECT_EQ (endpoint.host, c.host) << c.setting;
        EXPECT_EQ (endpoint.port, c.port) << c.setting;
        EXPECT_EQ (endpoint.tls, c.tls) << c.setting;
    }
    // The setting whose port parsed to 0 is invalid, and so is an empty setting.
    EXPECT_FALSE (CloudEndpoint::parse ("relay.example.org:http").isValid());
    EXPECT_TRUE (CloudEndpoint::parse ("ws://127.0.0.1:8081").isLoopback());
    EXPECT_FALSE (CloudEndpoint::parse ("ws://192.0.2.1:8081").isLoopback());
    EXPECT_FALSE (CloudEndpoint::parse ("").isValid());
}

TEST (CloudPublisher, ForwardsOnlyTheThreeShowMessages)
{
    // messageType returns cue, setlist or state, in any key order, and an empty string for other
    // types and for text that is not JSON.
    const std::pair<juce::String, const char*> cases[] = {
        { cueMessage ("Verse", "Song"), "cue" },
        { LocalRelay::makeSetlistMessage (setlistDocument ("Song", { "Verse" })), "setlist" },
        { "{\"type\": \"state\", \"bar\": 3}", "state" },
        { "{\"type\": \"hello\"}", "" },
        { "{\"bar\": 3, \"type\": \"state\"}", "state" },
        { "not json", "" },
    };
    for (const auto& [text, type] : cases)
        EXPECT_EQ (CloudPublisher::messageType (text), type) << text;
}

TEST (CloudLink, ModeBoxNewAndSyncLine)
{
    LocalRelay relay (0);
    CloudLink cloud (relay, { 300, 300, 200, 200 });

    // A new link is WiFi-only; in cloud-only mode with no code, the line asks for NEW.
    EXPECT_EQ (cloud.syncLine(), "CLOUD off (WiFi only)");
    cloud.setMode (CloudLink::cloudOnly);
    EXPECT_EQ (cloud.syncLine(), "CLOUD off: no show code (NEW makes one)");

    // makeNewShow returns the code it made; with a code but no connection, the line asks for
    // CONNECT.
    const auto code = cloud.makeNewShow();
    ASSERT_TRUE (showcode::isValid (code));
    EXPECT_EQ (cloud.syncLine(), "CLOUD ready " + code + ": press CONNECT");
    const auto saved = cloud.save();
    // 32 hex characters, so keyBytes is 16 here.
    EXPECT_EQ (saved.publisherKey.length(), 32);
    // NEW again: a new code, the same key (it is this master's, not the show's).
    EXPECT_NE (cloud.makeNewShow(), code);
    // A second NEW keeps the key.
    EXPECT_EQ (cloud.save().publisherKey, saved.publisherKey);

    // Nothing listens on port 1 of loopback.
    cloud.connect ("ws://127.0.0.1:1");
    // The failure arrives asynchronously, so the line is polled rather than read straight after
    // connect.
    EXPECT_TRUE (waitUntil ([&]
                            { return cloud.syncLine() == "CLOUD cannot reach 127.0.0.1"; }));

    // A key is not sent to another machine over plain ws at all.
    cloud.connect ("ws://192.0.2.1:8081");
    EXPECT_TRUE (waitUntil ([&]
                            { return cloud.syncLine() == "CLOUD refused: publishing needs wss://"; }));

    // Leaving cloud mode disables the publisher.
    cloud.setMode (CloudLink::wifiOnly);
    EXPECT_FALSE (cloud.getPublisher().isEnabled());
    EXPECT_EQ (cloud.syncLine(), "CLOUD off (WiFi only)");
}

TEST (CloudLink, SettingsTravelWithThePluginState)
{
    // One default song and four default OSC targets are enough to build a document; only the cloud
    // fields are checked.
    const std::vector<Song> songs { Song {} };
    const std::array<OscTarget, 4> targets {};
    StateToSave state { songs, 0, nullptr, targets };
    state.cloudShowCode = "K7M4TX";
    state.cloudKey = "00112233445566778899aabbccddeeff";
    state.cloudMode = CloudLink::wifiAndCloud;

    // Round trip: build the state document, then read it back.
    const auto loaded = readStateDocument (*buildStateDocument (state));
    EXPECT_EQ (loaded.cloudShowCode, "K7M4TX");
    EXPECT_EQ (loaded.cloudKey, "00112233445566778899aabbccddeeff");
    EXPECT_EQ (loaded.cloudMode, CloudLink::wifiAndCloud);

    LocalRelay relay (0);
    CloudLink cloud (relay);
    // restore takes code, key and mode in the order they were saved.
    cloud.restore ({ loaded.cloudShowCode, loaded.cloudKey, loaded.cloudMode });
    EXPECT_EQ (cloud.getShowCode(), "K7M4TX");
    // Only the last four key characters are shown.
    EXPECT_EQ (cloud.maskedKey(), "****eeff");
    // A restored master publishes only once the user connects again.
    EXPECT_FALSE (cloud.getPublisher().isEnabled());
    EXPECT_EQ (cloud.syncLine(), "CLOUD ready K7M4TX: press CONNECT");
}

//==============================================================================
TEST (CloudShow, MasterInstancePublishesAndSlaveInstanceFollowsThroughTheGateway)
{
    CloudRelayRig rig;
    // The rig left nats null because the binary is missing; a null nats means a skip rather than a
    // failure.
    if (rig.nats == nullptr)
        GTEST_SKIP() << "nats-server is not installed (scripts/deps.sh test)";
    ASSERT_GT (rig.port, 0) << "the gateway did not start";

    Instance master;
    auto& cloud = master.processor->getCloud();
    // In wifiAndCloud mode the relay's local broadcasts are also published, as the sent count
    // below shows.
    cloud.setMode (CloudLink::wifiAndCloud);
    const auto code = cloud.makeNewShow();
    // Plain ws is accepted for this address because it is loopback.
    cloud.connect ("ws://127.0.0.1:" + juce::String (rig.port));
    ASSERT_TRUE (waitUntil ([&]
                            { return cloud.syncLine() == "CLOUD live " + code; },
                            20000))
        << cloud.syncLine();

    // The setlist goes out before any follower is there; the stream keeps it.
    auto& relay = master.processor->getSync().getRelay();
    // getSentCount confirms the setlist left the master before the slave exists.
    relay.broadcastSetlist (setlistDocument ("Cloud Song", { "Verse", "Chorus" }));
    ASSERT_TRUE (waitUntil ([&]
                            { return cloud.getPublisher().getSentCount() >= 1; }));

    // The slave gets the gateway port through its options and the host through setCloudHost.
    CueSyncClientOptions sync;
    sync.cloudPort = rig.port;
    Instance slave (sync);
    auto& s = *slave.processor;
    s.getSync().setSlave (true);
    s.getSync().getClient().setCloudHost ("127.0.0.1");
    // The code is given in lower case, so joining does not depend on its case.
    s.getSync().getClient().connectToCloud (code.toLowerCase());

    // The song can reach the slave only from what the stream kept, since it was broadcast before
    // the slave connected.
    ASSERT_TRUE (pumpUntil ([&]
                            { return s.getSession().getSongs().size() == 1 && s.getSession().getSongs()[0].name == "Cloud Song"; },
                            20000));

    // A cue sent through the relay should show up in the slave's show-link log and count exactly
    // one received cue.
    relay.enqueueMessage (cueMessage ("chorus", "Cloud Song"));
    ASSERT_TRUE (pumpUntil ([&]
                            { return ! s.getShowLinks().getLog().empty(); },
                            20000));
    EXPECT_EQ (s.getSync().getClient().cuesReceived.load(), 1);

    // Another master with its own key cannot take the code.
    Instance intruder;
    // makeNewShow gives the intruder a key of its own before it takes the master's code, so the
    // gateway sees the same code with a different key.
    auto& other = intruder.processor->getCloud();
    other.setMode (CloudLink::cloudOnly);
    other.makeNewShow();
    other.setShowCode (code);
    other.connect ("ws://127.0.0.1:" + juce::String (rig.port));
    EXPECT_TRUE (waitUntil ([&]
                            { return other.syncLine() == "CLOUD refused: " + code + " belongs to another master"; },
                            20000))
        << other.syncLine();
    // The refusal leaves the first master live.
    EXPECT_EQ (cloud.syncLine(), "CLOUD live " + code);
}

TEST (CloudShow, PublisherSpeaksTlsToATerminatorWithATestCertificate)
{
    CloudRelayRig rig;
    if (rig.nats == nullptr)
        GTEST_SKIP() << "nats-server is not installed (scripts/deps.sh test)";
    ASSERT_GT (rig.port, 0) << "the gateway did not start";

    // A throwaway self-signed localhost certificate, valid for one day, with an unencrypted key.
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("vexora-tls", "");
    folder.createDirectory();
    const auto cert = folder.getChildFile ("cert.pem"), key = folder.getChildFile ("key.pem");
    juce::ChildProcess openssl;
    ASSERT_TRUE (openssl.start (juce::StringArray { "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout", key.getFullPathName(), "-out", cert.getFullPathName() }));
    // Reading all output waits for openssl to finish before the certificate file is checked.
    openssl.readAllProcessOutput();
    ASSERT_TRUE (cert.existsAsFile());

    // The Python forwarder ends TLS with the test certificate and forwards to the gateway's port,
    // printing "port N" first.
    PeerProcess terminator ({ debianPython(), peersDir().getChildFile ("tls_forwarder.py").getFullPathName().toStdString(), cert.getFullPathName().toStdString(), key.getFullPathName().toStdString(), std::to_string (rig.port) });
    const auto portLine = terminator.readLine (10000);
    // rfind at position 0 tests the "port " prefix; the digits after it make a wss endpoint on
    // localhost, the certificate's name.
    ASSERT_TRUE (portLine.has_value() && portLine->rfind ("port ", 0) == 0);
    const auto endpoint = CloudEndpoint::parse ("wss://localhost:" + juce::String (portLine->substr (5)));
    ASSERT_TRUE (endpoint.tls);

    const auto code = showcode::makeShowCode(), publisherKey = showcode::makePublisherKey();
    {
        // Without the test authority the certificate is not trusted.
        CloudPublisher untrusting ({ 2000, 2000, 200, 200 });
        // The inner scope destroys this publisher before the trusting one connects.
        untrusting.configure (endpoint, code, publisherKey);
        EXPECT_TRUE (waitUntil ([&]
                                { return untrusting.getStatus() == CloudPublisher::Status::tlsFailed; },
                                10000));
    }

    CloudPublisherOptions options;
    // extraCaFile trusts the self-signed certificate, so the same handshake now reaches live.
    options.extraCaFile = cert.getFullPathName();
    CloudPublisher publisher (options);
    publisher.configure (endpoint, code, publisherKey);
    EXPECT_TRUE (waitUntil ([&]
                            { return publisher.getStatus() == CloudPublisher::Status::live; },
                            20000));

    // Once live, one published cue counts as one sent.
    publisher.publish (cueMessage ("Verse", "Song"));
    EXPECT_TRUE (waitUntil ([&]
                            { return publisher.getSentCount() == 1; }));
    folder.deleteRecursively();
}
