/*
 * Turns the shared services of the process into a table of routes, and the table into a router.
 * routeTable creates the handler objects and gives each row its access rule, mailbox permission,
 * body limit and changing method. buildRouter wraps the row's handler in the checks these call
 * for, and derives from the same row a second set of checks that runs before a body is read. The
 * router keeps references to `cfg`, which must therefore outlive it.
 */
#include "app/routes.h"

#include "app/dispatch.h"
#include "db/write_hold.h"
#include "server/handlers/admin.h"
#include "server/handlers/admin_db.h"
#include "server/handlers/api_keys.h"
#include "server/handlers/app_shell.h"
#include "server/handlers/auth.h"
#include "server/handlers/bulk.h"
#include "server/handlers/calendar.h"
#include "server/handlers/compose.h"
#include "server/handlers/contacts.h"
#include "server/handlers/delegations.h"
#include "server/handlers/events.h"
#include "server/handlers/filters.h"
#include "server/handlers/invites.h"
#include "server/handlers/labels.h"
#include "server/handlers/mailbox.h"
#include "server/handlers/mailbox_ops.h"
#include "server/handlers/mailto_helper.h"
#include "server/handlers/message_actions.h"
#include "server/handlers/message_view.h"
#include "server/handlers/notes.h"
#include "server/handlers/public_api.h"
#include "server/handlers/reauth.h"
#include "server/handlers/respond.h"
#include "server/handlers/root.h"
#include "server/handlers/settings.h"
#include "server/handlers/spam.h"
#include "server/handlers/sync.h"
#include "server/middleware/api_key.h"
#include "server/middleware/cross_site.h"
#include "sync/imap_ops.h"
#include "sync/realtime.h"
#include "web/static_files.h"

#include <algorithm>
#include <memory>

namespace quillmar::app {
namespace {

using middleware::Need;

// A route whose operation is still to come: buildRouter registers it with
// the 501 answer behind the row's checks.
const http::Handler kNotBuilt;

// Each bound handler holds a share of its object, so the object lives as long as some route uses
// it, and the routes bound to one object work on the same state. The pointer is followed without a
// test, so `h` must not be null.
template <class H, class M>
http::Handler bind(std::shared_ptr<H> h, M method) {
    return [h, method](http::Request& req, http::Response& res) { ((*h).*method)(req, res); };
}

// Only with a data folder; the saved servers replace the configured ones at
// start and on every save.
http::Handler desktopMailConfig(config::Config& cfg, const std::string& dataDir, const handlers::DesktopGate& gate) {
    // Only the desktop program has this route: elsewhere it does not exist.
    if (dataDir.empty()) return [](http::Request&, http::Response& res) { handlers::notFound(res); };
    auto h = std::make_shared<handlers::DesktopConfigHandler>(dataDir, gate);
    // The closure refers to `cfg` and stays with the handler through setOnSave, so `cfg` must
    // outlive the route.
    auto apply = [&cfg](const handlers::MailServerConfig& c) {
        cfg.setMailServers({c.imapHost, c.imapPort, c.imapTls}, {c.smtpHost, c.smtpPort, c.smtpTls});
    };
    // Saved settings that are not configured are skipped, and the servers already in `cfg` stay in
    // force. This runs while the table is built, so calling routeTable with a data folder can
    // change `cfg` before the first request.
    if (auto c = h->current(); c.isConfigured()) apply(c);
    h->setOnSave(apply);
    // Both methods work on the one object. Its table row is not marked as changing state, so the
    // split by method is made here, and anything but GET and POST gets 405.
    return byMethod({{"GET", bind(h, &handlers::DesktopConfigHandler::get)},
                     {"POST", bind(h, &handlers::DesktopConfigHandler::save)}});
}

// The mail engine's append to the Sent folder, on the application's engine.
handlers::SentCopy sentCopyOf(sync::EngineContext engine) {
    // The closure owns its engine context, while the configuration arrives with each call.
    // routeTable makes two of them, one for compose and one for invites.
    return [engine = std::move(engine)](const std::string& email, const std::string& password,
                                        const config::Config& cfg, std::string_view raw) {
        return sync::appendToSent(engine, email, password, cfg, raw);
    };
}

// The node's real-time loops as the handlers reach them; without a registry
// (a web node) nothing runs and nothing starts.
handlers::RealtimeSync realtimeOf(std::shared_ptr<sync::IdleRegistry> idle) {
    // The functions set here each hold a share of the registry. They are set even when it is null,
    // so a handler can call them on any node without testing first: isRunning then answers false
    // and the other two do nothing.
    handlers::RealtimeSync r;
    r.isRunning = [idle](const std::string& email) { return idle && idle->isIdleRunning(email); };
    // The result is dropped, so a caller does not learn from this call that a loop failed to
    // start; isRunning is the way to ask.
    r.start = [idle](const std::string& email, const std::string& password) {
        if (idle) (void)idle->startIdleLoop(email, password);
    };
    // Ends the account's loop, then clears the record of a rejected password. No loop is started
    // here: that takes a separate call of start with the new password.
    r.passwordChanged = [idle](const std::string& email) {
        if (!idle) return;
        (void)idle->stopIdleLoop(email);
        idle->forgetRejectedPassword(email);
    };
    return r;
}

// The one database-switch job of the process, with this node's real-time loops.
std::shared_ptr<services::DBSettings> dbSettingsOf(config::Config& cfg, const Services& services) {
    services::DBSettingsDeps deps;
    deps.cfg = &cfg;
    // This is the same group that compose and invites receive, so closing it for a switch also
    // covers the work they run in it.
    deps.tasks = services.engine.tasks;
    // Without a registry both callbacks keep their default value, and the job has no loops to stop
    // or start. With one, each callback holds its own share of it.
    if (auto idle = services.idle) {
        deps.stopRealtime = [idle](std::chrono::milliseconds bound) { return idle->stopAllIdleLoops(bound); };
        // The cluster node is copied into the closure but `cfg` is a reference, so the restart
        // works from the configuration as it stands at that moment, not as it was when the routes
        // were built.
        deps.startRealtime = [idle, node = services.cluster, &cfg] {
            sync::startIdleLoopsForAllUsers(*idle, node, cfg);
        };
    }
    // Each call makes a new job, so there is one per process only as long as routeTable runs once.
    return std::make_shared<services::DBSettings>(std::move(deps));
}

}  // namespace

// The handler objects are locals here and live on through the shares their rows hold. Each call
// creates a fresh set, so two tables would not share handler state. `services.hub` must be set,
// because it is dereferenced below; a null `services.idle` is allowed.
std::vector<RouteEntry> routeTable(config::Config& cfg, const Services& services, const std::string& dataDir,
                                   const handlers::DesktopGate& gate) {
    const auto& hub = services.hub;
    auto root = std::make_shared<handlers::RootHandler>(cfg);
    // This handler is given the hub itself and not a share of it. The /api/events row therefore
    // captures `hub` next to the handler, and that capture copies the shared pointer although
    // `hub` is a reference here.
    auto events = std::make_shared<handlers::SSEHandler>(&cfg, *hub);
    const auto& engine = services.engine;
    // Sign-in, re-authentication and sync all get these functions, so they act on the same
    // registry.
    const auto realtime = realtimeOf(services.idle);
    auto signIn = std::make_shared<handlers::AuthHandler>(cfg, engine, realtime);
    auto reauth = std::make_shared<handlers::ReauthHandler>(cfg, engine, realtime);

    auto lists = handlers::MailboxHandler::embedded(handlers::trackerProgress(engine.progress));
    auto actions = std::make_shared<handlers::MessageActionHandler>(hub);
    auto bulk = std::make_shared<handlers::BulkHandler>(hub);
    auto labels = std::make_shared<handlers::LabelHandler>(hub);
    // The testing switch is read once, while the table is built. The /api/testing/ rows are
    // registered whatever it says, so acting on the flag is left to the handler.
    auto ops = std::make_shared<handlers::MailboxOpsHandler>(hub, handlers::testingRoutesEnabled());
    auto syncs =
        std::make_shared<handlers::SyncHandler>(cfg, realtime, handlers::defaultSyncWork(engine, services.cluster));

    // The empty sender options and clock only fill the places before the task group, which must be
    // the application's own: work started in another group would not be closed and waited for by a
    // switch or at shutdown.
    auto compose = std::make_shared<handlers::ComposeHandler>(cfg, sentCopyOf(engine), smtp::SenderOptions{},
                                                              handlers::ComposeHandler::Clock{}, engine.tasks);
    auto contacts = handlers::ContactsHandler::embedded(hub);
    auto filters = std::make_shared<handlers::FilterHandler>(hub);
    auto delegations = std::make_shared<handlers::DelegationHandler>(hub);
    auto apiKeys = std::make_shared<handlers::APIKeyHandler>(hub);
    auto publicCalendar = std::make_shared<handlers::PublicCalendarAPI>(hub);
    auto mailtoHelper = std::make_shared<handlers::MailtoHelperHandler>();
    auto notes = std::make_shared<handlers::NotesHandler>(hub);
    auto invites = std::make_shared<handlers::InviteHandler>(cfg, hub, sentCopyOf(engine), smtp::SenderOptions{},
                                                             services::systemClock(), engine.tasks);

    auto admin = std::make_shared<handlers::AdminHandler>();
    auto adminAPI = std::make_shared<handlers::AdminAPIHandler>(cfg, engine, handlers::exportsDirFromEnv());
    using AH = handlers::AdminAPIHandler;

    // All six operations are set below, so dispatchMailbox's 404 for an unset one does not arise
    // from this table. Each fragment and page pair comes from one object, so both forms of a view
    // share its state.
    MailboxOperations mailbox;  // list, message view and outbox pages
    mailbox.outboxFragment = bind(compose, &handlers::ComposeHandler::outboxFragment);
    mailbox.outboxPage = bind(compose, &handlers::ComposeHandler::outboxPage);
    mailbox.messageListFragment = bind(lists, &handlers::MailboxHandler::messageListFragment);
    mailbox.mailboxView = bind(lists, &handlers::MailboxHandler::mailboxView);
    auto view = std::make_shared<handlers::MessageViewHandler>(cfg, handlers::MessageFetch{}, services.bodies);
    auto spam = std::make_shared<handlers::SpamHandler>(hub);
    mailbox.messageDetail = bind(view, &handlers::MessageViewHandler::messageDetail);
    mailbox.messageDetailFragment = bind(view, &handlers::MessageViewHandler::messageDetailFragment);
    auto cal = std::make_shared<handlers::CalendarHandler>(hub);
    using CH = handlers::CalendarHandler;
    // Changes are POST alone: a link or an image URL must never act.
    auto change = [&](void (CH::*m)(http::Request&, http::Response&)) { return refuseSafeMethods(bind(cal, m)); };
    // These paths share the single "/calendar/" row, which serves reads as well and is not marked
    // as changing state. The method check must therefore sit on each entry: a GET of
    // /calendar/create-event gets 405, while an entry added with plain bind would accept every
    // method.
    std::map<std::string, http::Handler> calendar{
        {"/calendar/events", bind(cal, &CH::eventsAPI)},
        {"/calendar/create-event", change(&CH::createEvent)},
        {"/calendar/update-event", change(&CH::updateEvent)},
        {"/calendar/delete-event", change(&CH::deleteEvent)},
        {"/calendar/create", change(&CH::createCalendar)},
        {"/calendar/delete", change(&CH::deleteCalendar)},
        {"/calendar/list", bind(cal, &CH::calendarsAPI)},
        {"/calendar/share", change(&CH::share)},
        {"/calendar/unshare", change(&CH::unshare)},
        {"/calendar/shares", bind(cal, &CH::sharesAPI)},
        {"/calendar/update-settings", change(&CH::updateSettings)},
        {"/calendar/sharable-users", bind(cal, &CH::sharableUsersAPI)},
    };

    // One object answers the info, test, switch and migration-status rows, so the status row asks
    // the same job that the switch row started.
    auto dbAdmin = std::make_shared<handlers::AdminDBHandler>(dbSettingsOf(cfg, services));
    auto clusterAdmin = std::make_shared<handlers::AdminClusterHandler>(services.cluster);

    constexpr bool kChanges = true;  // the route changes stored state or sends mail
    // A row gives path, access, mailbox permission, whether it changes state, and handler; then,
    // optionally, the handler for GET and HEAD, the body limit, the changing method and how the
    // session is read. To set a later field the ones before it must be filled: `{}` means no
    // reading side and 0 leaves the limit to buildRouter. The row for /api/filters/update ends in
    // `{}, 0, "PUT"`, so it accepts PUT alone, under the small limit, and answers 405 to POST and
    // GET alike.
    std::vector<RouteEntry> t = {
        // Without a session, or behind an API key.
        {"/static/", Access::None, Need::Never, false, web::cacheStatic(web::staticHandler("/static/"))},
        {"/login", Access::None, Need::Never, false, bind(signIn, &handlers::AuthHandler::login)},
        {"/api/auth/login", Access::None, Need::Never, false, bind(signIn, &handlers::AuthHandler::login)},
        {"/api/auth/logout", Access::None, Need::Never, false, bind(signIn, &handlers::AuthHandler::logout)},
        {"/api/auth/check", Access::None, Need::Never, false, bind(signIn, &handlers::AuthHandler::check)},
        {"/setup", Access::None, Need::Never, false, handlers::SetupHandler::page},
        {"/api/version", Access::None, Need::Never, false, handlers::versionAPI},
        {"/", Access::None, Need::Never, false, bind(root, &handlers::RootHandler::serve)},
        {"/download/", Access::None, Need::Never, false, handlers::downloadByToken},
        {"/api/v1/calendar/events", Access::APIKey, Need::Never, false,
         bind(publicCalendar, &handlers::PublicCalendarAPI::events)},
        {"/api/desktop/mail-config", Access::None, Need::Never, false, desktopMailConfig(cfg, dataDir, gate)},

        // Behind the session.
        {"/reauth", Access::Session, Need::Never, false, bind(reauth, &handlers::ReauthHandler::page)},
        {"/api/auth/reauth", Access::Session, Need::Never, kChanges, bind(reauth, &handlers::ReauthHandler::update)},
        {"/mailbox/", Access::Session, Need::Read, false, mailbox.mailboxView ? dispatchMailbox(mailbox) : kNotBuilt},
        {"/api/messages/star", Access::Session, Need::Edit, kChanges,
         bind(actions, &handlers::MessageActionHandler::toggleStar)},
        {"/api/messages/archive", Access::Session, Need::Edit, kChanges,
         bind(actions, &handlers::MessageActionHandler::archive)},
        {"/api/messages/delete", Access::Session, Need::Edit, kChanges,
         bind(actions, &handlers::MessageActionHandler::remove)},
        {"/api/messages/read", Access::Session, Need::Edit, kChanges,
         bind(actions, &handlers::MessageActionHandler::markRead)},
        {"/api/messages/spam", Access::Session, Need::Edit, kChanges, bind(spam, &handlers::SpamHandler::markSpam)},
        {"/api/messages/ham", Access::Session, Need::Edit, kChanges, bind(spam, &handlers::SpamHandler::markHam)},
        {"/api/messages/bulk/not-spam", Access::Session, Need::Edit, kChanges,
         bind(spam, &handlers::SpamHandler::bulkNotSpam)},
        {"/api/messages/since", Access::Session, Need::Read, false,
         bind(lists, &handlers::MailboxHandler::messagesSince)},
        {"/api/search", Access::Session, Need::Read, false, bind(lists, &handlers::MailboxHandler::searchAPI)},
        {"/api/messages/bulk/archive", Access::Session, Need::Edit, kChanges,
         bind(bulk, &handlers::BulkHandler::archive)},
        {"/api/messages/bulk/delete", Access::Session, Need::Edit, kChanges,
         bind(bulk, &handlers::BulkHandler::remove)},
        {"/api/messages/bulk/read", Access::Session, Need::Edit, kChanges,
         bind(bulk, &handlers::BulkHandler::markRead)},
        {"/api/messages/bulk/add-label", Access::Session, Need::Edit, kChanges,
         bind(bulk, &handlers::BulkHandler::addLabel)},
        {"/api/messages/bulk/remove-label", Access::Session, Need::Edit, kChanges,
         bind(bulk, &handlers::BulkHandler::removeLabel)},
        {"/api/labels", Access::Session, Need::Read, false, bind(labels, &handlers::LabelHandler::list)},
        {"/api/labels/create", Access::Session, Need::Edit, kChanges, bind(labels, &handlers::LabelHandler::create)},
        {"/api/labels/update", Access::Session, Need::Edit, kChanges, bind(labels, &handlers::LabelHandler::update)},
        {"/api/labels/delete", Access::Session, Need::Edit, kChanges, bind(labels, &handlers::LabelHandler::remove)},
        {"/api/sidebar/tree", Access::Session, Need::Read, false, bind(labels, &handlers::LabelHandler::sidebarTree)},
        {"/api/labels/counts", Access::Session, Need::Read, false, bind(labels, &handlers::LabelHandler::counts)},
        {"/compose", Access::Session, Need::Send, false, bind(compose, &handlers::ComposeHandler::page)},
        {"/api/compose", Access::Session, Need::Send, kChanges, bind(compose, &handlers::ComposeHandler::send)},
        {"/api/compose/schedule", Access::Session, Need::Send, kChanges,
         bind(compose, &handlers::ComposeHandler::schedule)},
        {"/api/compose/scheduled", Access::Session, Need::Read, false,
         bind(compose, &handlers::ComposeHandler::listScheduled)},
        {"/api/compose/scheduled/cancel", Access::Session, Need::Send, kChanges,
         bind(compose, &handlers::ComposeHandler::cancelScheduled)},
        {"/api/compose/scheduled/reschedule", Access::Session, Need::Send, kChanges,
         bind(compose, &handlers::ComposeHandler::rescheduleScheduled)},
        {"/api/messages/get", Access::Session, Need::Read, false,
         bind(view, &handlers::MessageViewHandler::messageJSON)},
        {"/api/invites/get", Access::Session, Need::Read, false, bind(invites, &handlers::InviteHandler::get)},
        {"/api/invites/rsvp", Access::Session, Need::Send, kChanges, bind(invites, &handlers::InviteHandler::rsvp)},
        {"/api/mailto-helper/download", Access::Session, Need::Never, false,
         bind(mailtoHelper, &handlers::MailtoHelperHandler::download)},
        {"/api/messages/headers", Access::Session, Need::Read, false,
         bind(view, &handlers::MessageViewHandler::messageHeaders)},
        {"/api/attachments/", Access::Session, Need::Read, false,
         bind(view, &handlers::MessageViewHandler::serveAttachment)},
        {"/api/sync", Access::Session, Need::Read, false, bind(syncs, &handlers::SyncHandler::triggerSync)},
        {"/api/sync/status", Access::Session, Need::Read, false, bind(syncs, &handlers::SyncHandler::syncStatus)},
        {"/api/sync/start", Access::Session, Need::Read, false, bind(syncs, &handlers::SyncHandler::startIdle)},
        // The stream route keeps the hub its handler serves from.
        {"/api/events", Access::Session, Need::Never, false,
         [events, hub](http::Request& req, http::Response& res) { (*events)(req, res); }},
        {"/contacts", Access::Session, Need::Never, false, bind(contacts, &handlers::ContactsHandler::page)},
        {"/api/contacts/get", Access::Session, Need::Never, false, bind(contacts, &handlers::ContactsHandler::get)},
        {"/api/contacts/sidebar", Access::Session, Need::Never, false,
         bind(contacts, &handlers::ContactsHandler::sidebarFragment)},
        {"/api/contacts/autocomplete", Access::Session, Need::Never, false,
         bind(contacts, &handlers::ContactsHandler::autocomplete)},
        {"/api/contacts/create", Access::Session, Need::Never, kChanges,
         bind(contacts, &handlers::ContactsHandler::create)},
        {"/api/contacts/update", Access::Session, Need::Never, kChanges,
         bind(contacts, &handlers::ContactsHandler::update)},
        {"/api/contacts/delete", Access::Session, Need::Never, kChanges,
         bind(contacts, &handlers::ContactsHandler::remove)},
        {"/api/contacts/labels/create", Access::Session, Need::Never, kChanges,
         bind(contacts, &handlers::ContactsHandler::createLabel)},
        {"/api/contacts/labels/delete", Access::Session, Need::Never, kChanges,
         bind(contacts, &handlers::ContactsHandler::deleteLabel)},
        {"/api/contacts/labels/add", Access::Session, Need::Never, kChanges,
         bind(contacts, &handlers::ContactsHandler::addLabel)},
        {"/api/contacts/labels/remove", Access::Session, Need::Never, kChanges,
         bind(contacts, &handlers::ContactsHandler::removeLabel)},
        {"/notes", Access::Session, Need::Never, false, bind(notes, &handlers::NotesHandler::page)},
        {"/api/notes/create", Access::Session, Need::Never, kChanges, bind(notes, &handlers::NotesHandler::create)},
        {"/api/notes/get", Access::Session, Need::Never, false, bind(notes, &handlers::NotesHandler::get)},
        {"/api/notes/update", Access::Session, Need::Never, kChanges, bind(notes, &handlers::NotesHandler::update)},
        {"/api/notes/delete", Access::Session, Need::Never, kChanges, bind(notes, &handlers::NotesHandler::remove)},
        {"/api/notes/versions", Access::Session, Need::Never, false, bind(notes, &handlers::NotesHandler::versions)},
        {"/api/notes/restore-version", Access::Session, Need::Never, kChanges,
         bind(notes, &handlers::NotesHandler::restoreVersion)},
        {"/api/notes/shares", Access::Session, Need::Never, false, bind(notes, &handlers::NotesHandler::shares)},
        {"/api/notes/set-shares", Access::Session, Need::Never, kChanges,
         bind(notes, &handlers::NotesHandler::setShares)},
        {"/api/notes/labels/create", Access::Session, Need::Never, kChanges,
         bind(notes, &handlers::NotesHandler::createLabel)},
        {"/api/notes/labels/delete", Access::Session, Need::Never, kChanges,
         bind(notes, &handlers::NotesHandler::deleteLabel)},
        {"/api/notes/image", Access::Session, Need::Never, kChanges, bind(notes, &handlers::NotesHandler::uploadImage)},
        {"/api/notes/image/", Access::Session, Need::Never, false, bind(notes, &handlers::NotesHandler::serveImage)},
        {"/calendar", Access::Session, Need::Never, false, bind(cal, &CH::page)},
        {"/calendar/", Access::Session, Need::Never, false, dispatchCalendar(calendar)},
        {"/settings", Access::Session, Need::Never, false, handlers::SettingsHandler::page},
        {"/settings/filters", Access::Session, Need::Never, false, handlers::SettingsHandler::page},
        {"/settings/delegates", Access::Session, Need::Never, false,
         bind(delegations, &handlers::DelegationHandler::page)},
        {"/settings/admin", Access::Admin, Need::Never, false, bind(admin, &handlers::AdminHandler::page)},
        {"/api/admin/toggle-admin", Access::Admin, Need::Never, kChanges,
         bind(admin, &handlers::AdminHandler::toggleAdmin)},
        {"/api/admin/sync-progress", Access::Admin, Need::Never, false, bind(adminAPI, &AH::syncProgress)},
        {"/api/admin/resync", Access::Admin, Need::Never, kChanges, bind(adminAPI, &AH::resync)},
        {"/api/admin/export-mailbox", Access::Admin, Need::Never, kChanges, bind(adminAPI, &AH::exportMailbox)},
        {"/api/admin/export-status", Access::Admin, Need::Never, false, bind(adminAPI, &AH::exportStatus)},
        {"/api/admin/seed-account", Access::Admin, Need::Never, kChanges, bind(adminAPI, &AH::seedAccount)},
        {"/api/admin/export-download", Access::Admin, Need::Never, false, bind(adminAPI, &AH::adminDownload)},
        {"/api/admin/seed-upload",
         Access::Admin,
         Need::Never,
         kChanges,
         bind(adminAPI, &AH::uploadSeedFile),
         {},
         static_cast<std::uint64_t>(std::max<int64_t>(cfg.seedUploadMaxBytes, 1))},
        {"/api/admin/seed-status", Access::Admin, Need::Never, false, bind(adminAPI, &AH::seedStatus)},
        {"/api/admin/db-config", Access::Admin, Need::Never, false,
         byMethod({{"GET", bind(dbAdmin, &handlers::AdminDBHandler::info)},
                   {"POST", bind(dbAdmin, &handlers::AdminDBHandler::test)}})},
        {"/api/admin/db-config/switch", Access::Admin, Need::Never, kChanges,
         bind(dbAdmin, &handlers::AdminDBHandler::switchDatabase)},
        {"/api/admin/db-config/migration-status", Access::Admin, Need::Never, false,
         bind(dbAdmin, &handlers::AdminDBHandler::migrationStatus)},
        {"/api/admin/cluster", Access::Admin, Need::Never, false,
         bind(clusterAdmin, &handlers::AdminClusterHandler::status)},
        {"/filters", Access::Session, Need::Never, false, bind(filters, &handlers::FilterHandler::page)},
        {"/api/mailbox/mark-all-read", Access::Session, Need::Edit, kChanges,
         bind(ops, &handlers::MailboxOpsHandler::markAllRead)},
        {"/api/mailbox/empty-trash", Access::Session, Need::Edit, kChanges,
         bind(ops, &handlers::MailboxOpsHandler::emptyTrash)},
        {"/api/mailbox/spam-to-trash", Access::Session, Need::Edit, kChanges,
         bind(ops, &handlers::MailboxOpsHandler::moveSpamToTrash)},
        {"/api/messages/delete-imap", Access::Session, Need::Edit, kChanges,
         bind(ops, &handlers::MailboxOpsHandler::deleteMessageWithIMAP)},
        {"/api/messages/all-ids", Access::Session, Need::Read, false,
         bind(ops, &handlers::MailboxOpsHandler::allMessageIDs)},
        {"/api/testing/e2e-seed-count", Access::Session, Need::Never, false,
         bind(ops, &handlers::MailboxOpsHandler::e2eSeedCount)},
        {"/api/testing/purge-e2e-seeds", Access::Session, Need::Never, kChanges,
         bind(ops, &handlers::MailboxOpsHandler::purgeE2ESeeds)},
        {"/api/saved-searches", Access::Session, Need::Never, false,
         bind(ops, &handlers::MailboxOpsHandler::listSavedSearches)},
        {"/api/saved-searches/create", Access::Session, Need::Never, kChanges,
         bind(ops, &handlers::MailboxOpsHandler::createSavedSearch)},
        {"/api/saved-searches/delete",
         Access::Session,
         Need::Never,
         kChanges,
         bind(ops, &handlers::MailboxOpsHandler::deleteSavedSearch),
         {},
         0,
         "DELETE"},
        {"/api/settings", Access::Session, Need::Never, kChanges, handlers::SettingsHandler::updateSettings,
         handlers::SettingsHandler::getSettings, 64 * 1024, "POST", middleware::Reads::Shared},
        {"/api/filters", Access::Session, Need::Never, false, bind(filters, &handlers::FilterHandler::list)},
        {"/api/filters/create", Access::Session, Need::Never, kChanges,
         bind(filters, &handlers::FilterHandler::create)},
        {"/api/filters/update",
         Access::Session,
         Need::Never,
         kChanges,
         bind(filters, &handlers::FilterHandler::update),
         {},
         0,
         "PUT"},
        {"/api/filters/delete",
         Access::Session,
         Need::Never,
         kChanges,
         bind(filters, &handlers::FilterHandler::remove),
         {},
         0,
         "DELETE"},
        {"/api/filters/run-on-inbox", Access::Session, Need::Never, kChanges,
         bind(filters, &handlers::FilterHandler::runOnInbox)},
        // Each method is its own operation; the cross-site checks guard all but GET.
        {"/api/delegates", Access::Session, Need::Never, false,
         byMethod({{"GET", bind(delegations, &handlers::DelegationHandler::list)},
                   {"POST", bind(delegations, &handlers::DelegationHandler::create)},
                   {"PUT", bind(delegations, &handlers::DelegationHandler::update)},
                   {"DELETE", bind(delegations, &handlers::DelegationHandler::remove)}})},
        {"/api/delegates/accounts", Access::Session, Need::Never, false,
         bind(delegations, &handlers::DelegationHandler::accounts)},
        {"/api/delegates/switch", Access::Session, Need::Never, kChanges,
         bind(delegations, &handlers::DelegationHandler::switchAccount)},
        {"/api/api-keys/generate", Access::Session, Need::Never, kChanges,
         bind(apiKeys, &handlers::APIKeyHandler::generate)},
        {"/api/api-keys/list", Access::Session, Need::Never, false, bind(apiKeys, &handlers::APIKeyHandler::list)},
        {"/api/api-keys/revoke", Access::Session, Need::Never, kChanges,
         bind(apiKeys, &handlers::APIKeyHandler::revoke)},
    };
    return t;
}

namespace {

// How long a change waits for a database switch's copy and cutover before it
// is refused as maintenance.
constexpr std::chrono::minutes kWriteHoldLimit{5};

// A change waits while a switch holds the writes, then runs on the database
// that is current by then: nothing written during the copy is lost.
http::Handler heldDuringSwitch(http::Handler next) {
    // Only the call of `next` is covered: work it leaves running in the background is outside the
    // hold once it returns.
    return [next = std::move(next)](http::Request& req, http::Response& res) {
        auto& gate = db::writeHold();
        // A refused entry returns before the guard below exists, so leave() is not called for an
        // entry that was never granted.
        if (!gate.enter(kWriteHoldLimit))
            return handlers::errorText(res, 503, "Maintenance in progress — try again in a moment");
        // The destructor gives the entry back on every way out, an exception from `next` included.
        // An entry left open would make the gate count a change that has long ended.
        struct Leave {
            db::WriteHold& g;
            ~Leave() { g.leave(); }
        } leave{gate};
        next(req, res);
    };
}

// Rows that carry files or whole messages; every other row takes a small body.
bool takesUploads(std::string_view path) {
    // Paths are compared whole, so /api/compose/scheduled does not match "/api/compose/schedule"
    // and keeps the small limit. A new row that takes files needs an entry here or a limit of its
    // own.
    static constexpr std::string_view kUploads[] = {
        "/api/compose",     "/api/compose/schedule", "/api/admin/seed-upload",
        "/api/notes/image", "/api/notes/create",     "/api/notes/update",
    };
    for (auto p : kUploads)
        if (p == path) return true;
    return false;
}

// The routes whose body is a multipart form (a file upload); every other
// route's body is JSON.
bool takesForms(std::string_view path) { return path == "/api/notes/image" || path == "/api/admin/seed-upload"; }

}  // namespace

// Each wrapper encloses those applied before it, so the last one applied runs first. A POST to
// /api/labels/create meets the cross-site guard, then the session check, the method check, the
// write hold and at last the handler. A request refused by one of the checks thus never waits at
// the hold. Moving a wrapper in this function changes the order in which requests are judged.
http::Router buildRouter(config::Config& cfg, const Services& services, const std::string& dataDir,
                         const handlers::DesktopGate& gate) {
    http::Router router;
    // The table is a temporary that lives until the loop ends. Its rows are not const, so the
    // handlers can be moved out, and whatever a route needs later has to be moved or copied from
    // `r`.
    for (auto& r : routeTable(cfg, services, dataDir, gate)) {
        const bool built = static_cast<bool>(r.handler);
        http::Handler h = built ? std::move(r.handler)
                                : [](http::Request& req, http::Response& res) { handlers::notBuiltPage(req, res); };
        // Noted before `r.reads` is moved away below, after which it no longer tells whether the
        // row had a reading side. The check before the body needs to know: for /api/settings this
        // is true, so GET and HEAD are let through there.
        const bool reads = bool(r.reads);
        // The switch's own routes must answer while it holds the writes.
        if (r.changesState && !r.path.starts_with("/api/admin/db-config")) h = heldDuringSwitch(std::move(h));
        // Applied outside the hold, so a wrong method gets its 405 at once and a read of
        // /api/settings does not wait for a switch. This is the one place where `r.reads` is used:
        // a row that sets it without being marked as changing state would lose it.
        if (r.changesState) h = acceptChangingMethods(std::move(h), std::move(r.reads), r.changeMethod);
        switch (r.access) {
            case Access::None: break;
            case Access::Session:
                // The extra argument sets how a refused delegate is answered. Admin rows go
                // without it and take the default.
                h = middleware::auth(cfg, r.need, r.sessionReads, handlers::delegationRefusedPage)(std::move(h));
                break;
            // The session check encloses adminOnly, which reads the admin flag from the request
            // and so needs the user to be known by then.
            case Access::Admin: h = middleware::auth(cfg, r.need, r.sessionReads)(adminOnly(std::move(h))); break;
            case Access::APIKey: h = middleware::apiKeyAuth(std::move(h)); break;
        }
        // The guard and the check before the body both judge by this value. A new upload route
        // must be named in takesForms, or its multipart body is judged as JSON.
        const auto body = takesForms(r.path) ? middleware::BodyKind::Form : middleware::BodyKind::JSON;
        // Applied to every row, those with open access included, and outermost, so it refuses a
        // request before any session or key is looked at.
        h = middleware::crossSiteGuard(cfg, body, std::move(h));
        http::RouteOptions options;
        // Zero means that the row sets no limit of its own. This is why the seed-upload row raises
        // its configured value to at least 1: a setting of 0 would otherwise select the general
        // upload limit, and -1 would turn into the largest 64-bit number. The assignment for
        // /api/compose comes afterwards and overrides whatever was chosen here.
        options.maxBodyBytes = r.maxBodyBytes         ? r.maxBodyBytes
                               : takesUploads(r.path) ? kUploadBodyBytes
                                                      : kSmallBodyBytes;
        // A message with its files in base64 (25 MB of files are about 34 MB).
        if (r.path == "/api/compose") options.maxBodyBytes = 40ull << 20;
        // The same refusals as the handler's wrappers, before the body is read.
        options.admitBody = [&cfg, body, changes = r.changesState, reads, changeMethod = r.changeMethod,
                             session = r.access == Access::Session,
                             admin = r.access == Access::Admin](http::Request& req, http::Response& res) {
            // The method is judged first here, whereas the wrappers judge it after the session. A
            // wrong method can therefore get 405 without a session being looked up. The captured
            // values are copies, since the row is gone by the time a request arrives.
            if (changes && !changingMethodAccepted(req.method, reads, changeMethod)) {
                handlers::methodNotAllowed(res);
                return false;
            }
            // False means that the request goes no further and that its answer is already in
            // `res`, so nothing may be written to it after a refusal.
            if (!middleware::admitChange(req, cfg, body, res)) return false;
            // Handing over refuseNonAdmin gives the same redirect or 403 text as adminOnly does
            // further in.
            if (admin) return middleware::admitAdmin(cfg, req, res, refuseNonAdmin);
            // Rows with open access or an API key pass here with true once the checks above are
            // met. The key itself is judged by its wrapper.
            return !session || middleware::admitSession(cfg, req, res);
        };
        router.handle(r.path, std::move(h), std::move(options));
    }
    return router;
}

}  // namespace quillmar::app
