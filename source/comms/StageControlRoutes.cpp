/*
 * Answers the HTTP server's /md/ routes. answer picks a route from the path and method, then
 * checks the PIN and the per-address limiter under pinLock. After that it either builds the view
 * from the actions or parses a command and runs it. Each reply is a whole HTTP/1.0 frame with a
 * JSON body and Connection: close. Commands go through post (the message thread by default) while
 * the server thread waits on a shared outcome, and aliveToken lets a posted call that runs after
 * destruction skip the actions.
 */
#include "StageControlRoutes.h"

#include <juce_events/juce_events.h>

namespace vexora
{
namespace
{
const char* const jsonType = "application/json; charset=utf-8";

// Builds status line, headers and body into one block. Content-Length counts UTF-8 bytes, not
// characters, so a body with non-ASCII text still frames correctly.
juce::MemoryBlock frame (int status, const char* reason, const juce::String& body)
{
    // Same-origin only (no CORS headers): another site open on a phone
    // cannot drive the show through its browser.
    const auto head = "HTTP/1.0 " + juce::String (status) + " " + reason + "\r\nContent-Type: " + jsonType
                      + "\r\nContent-Length: " + juce::String ((int) body.getNumBytesAsUTF8())
                      + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    juce::MemoryBlock out;
    out.append (head.toRawUTF8(), head.getNumBytesAsUTF8());
    out.append (body.toRawUTF8(), body.getNumBytesAsUTF8());
    return out;
}

// A JSON object with ok false and the given error text, used as the body of every refusal.
juce::String errorBody (const juce::String& text)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("ok", false);
    o->setProperty ("error", text);
    return juce::JSON::toString (juce::var (o), true);
}

/** The value of a header in the request's head, "" when missing. */
juce::String headerValue (const juce::String& request, const juce::String& name)
{
    // Only lines before the first blank line are searched, so a body line such as "X-Vexora-Pin:
    // 1" is never taken as a header. Names match without regard to case; the first match wins.
    const auto head = request.upToFirstOccurrenceOf ("\r\n\r\n", false, false);
    for (const auto& line : juce::StringArray::fromLines (head))
        if (line.upToFirstOccurrenceOf (":", false, false).trim().equalsIgnoreCase (name))
            return line.fromFirstOccurrenceOf (":", false, false).trim();
    return {};
}

// Drops the query, so "/md/view?x=1" routes as "/md/view".
juce::String pathOf (const juce::String& target)
{
    return target.upToFirstOccurrenceOf ("?", false, false);
}
} // namespace

//==============================================================================
StageControlRoutes::StageControlRoutes (StageActions& a, Post p, int windowMs, int lockMs)
    : actions (a)
    , post (p ? std::move (p) : Post ([] (std::function<void()> call)
                                      { juce::MessageManager::callAsync (std::move (call)); }))
    , wrongPins (stageaccess::AttemptLimiter::defaultMaxFailures, windowMs, lockMs)
{
}

StageControlRoutes::~StageControlRoutes()
{
    // Taking the token's lock waits for any posted command that is running on the actions. Calls
    // that run later see alive false and leave the actions alone.
    const juce::ScopedLock sl (aliveToken->lock);
    aliveToken->alive = false;
}

void StageControlRoutes::setPin (const juce::String& newPin)
{
    // Surrounding spaces are dropped, so " 1234 " and "1234" are the same PIN, and a PIN of only
    // spaces turns the view off.
    const juce::ScopedLock sl (pinLock);
    pin = newPin.trim();
}

juce::String StageControlRoutes::withoutSecrets (const juce::String& request)
{
    // The request comes back unchanged when the header is missing or empty.
    const auto value = headerValue (request, pinHeader);
    if (value.isEmpty())
        return request;

    // Splitting on "\n" alone keeps each "\r", which is put back after the mask so the line
    // endings survive. Every line whose name before its first colon matches is masked, body lines
    // included.
    auto lines = juce::StringArray::fromTokens (request, "\n", "");
    for (auto& line : lines)
        if (line.upToFirstOccurrenceOf (":", false, false).trim().equalsIgnoreCase (pinHeader))
            line = juce::String (pinHeader) + ": ***" + (line.endsWithChar ('\r') ? "\r" : "");
    return lines.joinIntoString ("\n");
}

std::optional<juce::MemoryBlock> StageControlRoutes::answer (const juce::String& method, const juce::String& target, const juce::String& request, const juce::String& peer)
{
    const auto path = pathOf (target);
    // std::nullopt tells the caller that the route is not one of these, so the caller can answer
    // it some other way.
    if (! path.startsWith ("/md/"))
        return std::nullopt;

    // One timestamp in milliseconds serves both the lockout check and any failure recorded for
    // this request.
    const auto now = (juce::int64) juce::Time::getMillisecondCounterHiRes();
    {
        const juce::ScopedLock sl (pinLock);

        // Status is answered before any PIN check and only says whether a PIN is set, so the page
        // can tell whether to ask for one.
        if (path == "/md/status" && method == "GET")
            return frame (200, "OK", pin.isEmpty() ? "{\"enabled\":false}" : "{\"enabled\":true}");

        if (pin.isEmpty())
            return frame (403, "Forbidden", errorBody ("the control view is off: set a PIN in the window"));

        // The lockout is checked before the PIN is compared, so a locked-out address learns
        // nothing about its guesses, right or wrong.
        if (wrongPins.isLockedOut (peer, now))
            return frame (429, "Too Many Requests", errorBody ("too many wrong PINs; try again in a minute"));

        // A missing header yields "", which cannot match because an empty PIN was refused above.
        if (! stageaccess::secretsMatch (headerValue (request, pinHeader), pin))
        {
            wrongPins.recordFailure (peer, now);
            return frame (403, "Forbidden", errorBody ("wrong PIN"));
        }
        // Tells the limiter that this peer got the PIN right. The lock ends after this block, so
        // building the view and running commands never hold pinLock.
        wrongPins.recordSuccess (peer);
    }

    // actions.view() is called here on the server thread, unlike commands, which are posted.
    if (path == "/md/view" && method == "GET")
        return frame (200, "OK", viewJson (actions.view()));

    if (path == "/md/command" && method == "POST")
    {
        // The body is everything after the first blank line. With none, the body is "", which does
        // not parse as an object, so the request gets 400.
        const auto blankLine = request.indexOf ("\r\n\r\n");
        const auto command = parseCommand (blankLine < 0 ? juce::String() : request.substring (blankLine + 4));
        if (! command.has_value())
            return frame (400, "Bad Request", errorBody ("unknown command"));
        return runCommand (*command);
    }

    return frame (404, "Not Found", errorBody ("no such route"));
}

juce::MemoryBlock StageControlRoutes::runCommand (const StageCommand& command)
{
    struct Outcome
    {
        juce::WaitableEvent done;
        StageReply reply;
    };
    // Outcome is shared so the posted call can still write the reply and signal after this method
    // has given up waiting and returned.
    auto outcome = std::make_shared<Outcome>();

    // The call captures a copy of the token, so it keeps the token alive, and checks alive under
    // its lock before touching the actions.
    post ([this, token = aliveToken, outcome, command]
          {
              {
                  const juce::ScopedLock sl (token->lock);
                  if (token->alive)
                      outcome->reply = performStageCommand (actions, command);
              }
              outcome->done.signal(); });

    // After commandWaitMs the answer is 503, but the posted command can still run later and change
    // the show.
    if (! outcome->done.wait (commandWaitMs))
        return frame (503, "Service Unavailable", errorBody ("the show did not answer in time"));

    auto* o = new juce::DynamicObject();
    o->setProperty ("ok", outcome->reply.ok);
    o->setProperty ("status", outcome->reply.text);
    return frame (200, "OK", juce::JSON::toString (juce::var (o), true));
}

// Any body that is not a JSON object, including "" and malformed text, gives std::nullopt. The
// command name and value checks belong to makeStageCommand, whose problem text is dropped here.
std::optional<StageCommand> StageControlRoutes::parseCommand (const juce::String& body)
{
    const auto json = juce::JSON::parse (body);
    if (! json.isObject())
        return std::nullopt;

    const auto value = json["value"];
    StageArgument argument;
    // A missing "value" key reads as void, so the argument is marked absent. A JSON null is still
    // present.
    argument.present = ! value.isVoid() && ! value.isUndefined();
    // Booleans count as numbers: true becomes 1.0 and false 0.0. A numeric string such as "4" is
    // text only.
    argument.isNumber = value.isInt() || value.isInt64() || value.isDouble() || value.isBool();
    argument.number = argument.isNumber ? (double) value : 0.0;
    argument.text = value.isString() ? value.toString() : juce::String();

    juce::String problem;
    return makeStageCommand (json["command"].toString(), argument, problem);
}

juce::String StageControlRoutes::viewJson (const StageView& view)
{
    // Song names go out as a plain JSON array in setlist order.
    juce::Array<juce::var> songs;
    for (const auto& s : view.songs)
        songs.add (s);

    juce::Array<juce::var> sections;
    for (const auto& s : view.sections)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("name", s.name);
        // Bars become a 1-based bar number: 0.0 gives 1 and 3.5 gives 4. NaN or infinity give 1.
        o->setProperty ("bar", (int) std::floor (std::isfinite (s.bars) ? s.bars : 0.0) + 1);
        sections.add (juce::var (o));
    }

    const auto& live = view.live;
    // The field names here are what the page reads, so renaming one breaks the page.
    auto* o = new juce::DynamicObject();
    o->setProperty ("songs", songs);
    o->setProperty ("activeSong", view.activeSong);
    o->setProperty ("sections", sections);
    o->setProperty ("sectionIndex", live.liveSectionIndex);
    o->setProperty ("section", live.liveSection);
    o->setProperty ("nextSection", live.liveNextCue);
    o->setProperty ("bar", live.liveBar);
    o->setProperty ("beat", live.liveBeat);
    o->setProperty ("playing", live.livePlaying);
    o->setProperty ("muted", view.muted);
    o->setProperty ("slave", view.slave);
    o->setProperty ("transport", view.transportControl);
    return juce::JSON::toString (juce::var (o), true);
}

} // namespace vexora
