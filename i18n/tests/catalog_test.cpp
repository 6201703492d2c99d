#include "i18n/catalog.h"
#include "i18n/format.h"

#include "common/crypto.h"
#include "common/hex.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace i18n::catalog {
namespace {

// ---------------------------------------------------------------------------
// The reader's rules

TEST(I18nLocaleFileTest, ReadsNamedMembersAndIgnoresTheRest) {
  const auto f = LocaleFile::parse(R"({
    "extra": {"deep": [1, {"x": null}], "messages": 5},
    "messages": {
      "b.key": {"text": "B", "note": null, "flag": true, "more": [{"text": 1}]},
      "a.key": {"text": "A", "note": "shown on the home page", "src": "864c855e"}
    },
    "name": "Test",
    "version": 3
  })");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->name, "Test");
  EXPECT_TRUE(f->glossary.empty());
  ASSERT_EQ(f->messages.size(), 2u);
  EXPECT_EQ(f->messages.begin()->first, "a.key");  // ordered by key
  EXPECT_EQ(f->messages.at("a.key"), (Entry{"A", "shown on the home page", "864c855e"}));
  EXPECT_EQ(f->messages.at("b.key"), (Entry{"B", std::nullopt, std::nullopt}));
}

TEST(I18nLocaleFileTest, RepeatedMessageKeyOrGlossaryTermKeepsTheLaterValue) {
  const auto f = LocaleFile::parse(R"({"name": "T",
    "glossary": {"trash": "first", "trash": "second"},
    "messages": {"k": {"text": "first"}, "k": {"text": "second", "note": "n"}}})");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->glossary.at("trash"), "second");
  EXPECT_EQ(f->messages.at("k"), (Entry{"second", "n", std::nullopt}));
}

struct BadCase {
  const char* name;
  const char* json;
  const char* error;  // the whole text, or a part of it for the reader's own syntax errors
};

class LocaleFileErrorTest : public testing::TestWithParam<BadCase> {};

TEST_P(LocaleFileErrorTest, Fails) {
  const auto f = LocaleFile::parse(GetParam().json);
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().message().find(GetParam().error), std::string::npos) << f.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    I18n, LocaleFileErrorTest,
    testing::Values(
        BadCase{"NoName", R"({"messages": {}})", "missing member \"name\""},
        BadCase{"NoMessages", R"({"name": "T"})", "missing member \"messages\""},
        BadCase{"NoText", R"({"name": "T", "messages": {"k": {"note": "n"}}})",
                "missing member \"text\" in message \"k\""},
        BadCase{"NameTwice", R"({"name": "T", "messages": {}, "name": "U"})", "duplicate member \"name\""},
        BadCase{"MessagesTwice", R"({"name": "T", "messages": {}, "messages": {}})",
                "duplicate member \"messages\""},
        BadCase{"GlossaryTwice", R"({"name": "T", "glossary": {}, "glossary": {}, "messages": {}})",
                "duplicate member \"glossary\""},
        BadCase{"TextTwice", R"({"name": "T", "messages": {"k": {"text": "a", "text": "b"}}})",
                "duplicate member \"text\" in message \"k\""},
        BadCase{"SrcTwice", R"({"name": "T", "messages": {"k": {"text": "a", "src": null, "src": null}}})",
                "duplicate member \"src\" in message \"k\""},
        BadCase{"NameNotString", R"({"name": 1, "messages": {}})",
                "invalid type for \"name\": a number, expected a string"},
        BadCase{"NameNull", R"({"name": null, "messages": {}})",
                "invalid type for \"name\": null, expected a string"},
        BadCase{"GlossaryValueNotString", R"({"name": "T", "glossary": {"a": []}, "messages": {}})",
                "invalid type for glossary term \"a\": an array, expected a string"},
        BadCase{"MessageNotObject", R"({"name": "T", "messages": {"k": "text"}})",
                "invalid type for message \"k\": a string, expected an object"},
        BadCase{"TextNull", R"({"name": "T", "messages": {"k": {"text": null}}})",
                "invalid type for \"text\" in message \"k\": null, expected a string"},
        BadCase{"NoteNumber", R"({"name": "T", "messages": {"k": {"text": "a", "note": 2}}})",
                "invalid type for \"note\" in message \"k\": a number, expected a string or null"},
        BadCase{"NotAnObject", R"(["name"])", "invalid type: an array, expected a catalogue object"},
        BadCase{"SyntaxErrorNamesLineAndColumn", "{\"name\": \"T\",\n  \"messages\": {,}}", "line 2, column 16"},
        BadCase{"TrailingCharacters", R"({"name": "T", "messages": {}} x)", "expected end of input"},
        BadCase{"Empty", "", "unexpected end of input"}),
    [](const testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

TEST(I18nLocaleFileTest, OwnErrorsNameLineAndColumn) {
  const auto dup = LocaleFile::parse("{\n  \"name\": \"T\",\n  \"messages\": {\n    \"k\": {\"text\": \"a\", \"text\": \"b\"}}}");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "duplicate member \"text\" in message \"k\" at line 4, column 29");
  const auto type = LocaleFile::parse("{\"name\": 12, \"messages\": {}}");
  ASSERT_FALSE(type.has_value());
  EXPECT_EQ(type.error().message(), "invalid type for \"name\": a number, expected a string at line 1, column 12");
}

TEST(I18nLoadTest, BadCatalogueIsReportedAndLeftOut) {
  const Embedded table[] = {
      {"zz", R"({"name": "Last", "messages": {}})"},
      {"bad", R"({"messages": {}})"},
      {"aa", R"({"name": "First", "messages": {"k": {"text": "v"}}})"},
  };
  testing::internal::CaptureStderr();
  const Catalogues map = load(table);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[i18n] bad.json: missing member \"name\" at line 1, column 16\n");
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, "aa");  // by id, not table order
  EXPECT_EQ(map.rbegin()->first, "zz");
}

// ---------------------------------------------------------------------------
// The embedded catalogues

constexpr std::string_view kEnglishKeys = R"(
action (263): app.{inspect, search}.{description, label}, card.open.{description, label},
    category.{app, channel, comment, create, debug, discussion, file, form, forum, identity,
    navigation, profile, settings, storage, video, workspace}, channel.{addVideo, create, edit,
    members, open, share, subscribe, view}.{description, label}, channels.{continue,
    subscriptions}.{description, label}, comment.{create, delete, edit, reply,
    toggleReplies}.{description, label}, discussion.{{create, delete, edit, leave, menu,
    message}.{description, label}, members.{description, label, view.{description, label}}},
    file.{upload, view}.{description, label}, form.{cancel, submit}.{description, label},
    forum.{comment.{collapse, copyLink, edit, reply, send, withdraw}.{description, label},
    {create, follow, moderate, open, unfollow}.{description, label}, link.{copy,
    open}.{description, label}, post.{copyLink, create, crossPost, crossPostTo, edit, open,
    original, withdraw}.{description, label}, score.{down, up}.{description, label},
    sheet.{{close, confirm, fallacy, label, stop}.{description, label}, note.{save,
    withdraw}.{description, label}}, statement.{explain, undo}.{description, label},
    withdrawn.toggle.{description, label}}, identity.{create, requestIntroduction}.{description,
    label}, manage.identity.{addSigner, create, removeSigner}.{description, label}, nav.{albums,
    channels, discover, discussions, forums, gate, gettingStarted, manage, music, people,
    presentations, settings, transfers, workspaces}.{description, label}, profile.{edit, save,
    view}.{description, label}, settings.{{disconnect, refresh, viewSharing}.{description,
    label}, relay.{add, remove}.{description, label}, theme.{dark, light, system}.{description,
    label}}, storage.policy.{create, delete, update}.{description, label}, video.{comment,
    create, edit, menu, open, play, share}.{description, label}, workspace.{{addAlbum,
    addDiscussion, addPlaylist, addPresentation, create, delete, edit, joinDiscussion,
    leaveDiscussion, members, open, openAlbum, openDiscussion, openPlaylist,
    openPresentation}.{description, label}, alwaysOn.{description, label, save.label},
    {publicProfile, rules}.{description, label, save.{description, label}}}
albums (17): create.placeholder, detail.{addPhotos, empty, inspect, members, noSelection,
    removePhoto, uploading}, empty, error.{addPhoto, create, delete, notImage, removePhoto},
    list.{inspect, photoCount}, title
app (1): noView
channel (32): card.created, composer.{avatar, banner, creating, description,
    descriptionPlaceholder, error.{createFailed, notConnected, notLoggedInCreate,
    notLoggedInEdit, required, updateFailed}, name, namePlaceholder, owner, sharing,
    submitCreate, submitUpdate, titleCreate, titleEdit, updating, uploading},
    detail.{createVideo, edit, loadingVideos, members, noVideos, share, subscribe, transfer,
    unsubscribe, videos}
channels (4): empty, header.{continue, create, subscriptions}
comment (19): actions.{delete, edit, repliesLocked, repliesOpen, reply}, composer.{allowReplies,
    attachedFiles, browse, dropHint, editFailed, editingReply, imageCaption, insertImage,
    placeholder, post, postFailed, replyingTo, sharedWithMembers, update}
common (20): add, back, cancel, close, confirm, create, delete, done, edit, loading, me, ok,
    refresh, remove, restore, retry, save, search, share, unknown
connectionBanner (4): coreKeyChanged, denied, lost, pending
contactPicker (3): empty.{noMatch, none}, filter.placeholder
delivery (8): aDevice, anchorsOffline, fetchedBy, safeToLeave, sending, sendingTo, waiting,
    waitingFor
dialog (2): crashed.{hint, title}
discover (19): card.{by, byYou, fetch, minutes, requested}, empty.{noMatch, nothing},
    forum.{announcedBy, announcedByOne, badge, follow, followed, following}, scope.{label,
    tooltip}, search.placeholder, toast.{fetching, fetchingOwn, present}
discussion (46): composer.{createButton, createFailed, createTitle, creating, descriptionLabel,
    descriptionPlaceholder, editTitle, invited, inviteFailed, inviteLabel, inviteSelected,
    loginToCreate, loginToEdit, nameLabel, namePlaceholder, nameRequired, notConnected,
    updateButton, updateFailed, updating}, delete.{message, title}, detail.{attach,
    deleteMessageConfirm, deleteMessageFailed, deleteMessageTitle, editingMessage,
    editPlaceholder, empty, loadingMessages, newMessages, placeholder, send, sendFailed},
    leave.{confirm, message, messageNamed, title}, list.leave, memberCount, menu.{delete, edit,
    leave, manageMembers, viewMembers}, page.nothingSelected
download (10): status.{afterRetries, available, checking, complete, failed, lookingForPeers,
    noPeers, queued, retry, waiting}
file (11): attachment.{available, downloading, noPeer, retry, save, waiting}, input.{change,
    choose, connecting, dropHint, preview}
fileExport (2): failed, saved
forums (112): comment.{placeholder, reply, replyPlaceholder, send}, commentCount, copy.failed,
    copyLink, copyLink.done, create.{description, hint, license, name, title},
    crossPost.{action, badge, done, hint, original, title}, {edit, markdown}.hint, edited,
    empty, fallacy.{ad_hominem, {ad_hominem, appeal_to_authority, cherry_picking,
    circular_reasoning, false_dilemma, moving_goalposts, red_herring, slippery_slope, straw_man,
    whataboutism}.explanation, appeal_to_authority, cherry_picking, circular_reasoning,
    false_dilemma, moving_goalposts, red_herring, slippery_slope, straw_man, whataboutism},
    label.{abusive, {abusive, misleading, off_topic, sensitive, spam,
    worth_reading}.explanation, misleading, off_topic, sensitive, spam, worth_reading},
    lastActivity, license.v1, link.{copied, copy}, new, noActivity, notes.marker, open.{missing,
    notFollowed}, post.{bodyPlaceholder, licenseHint, new, newIn, publish, titlePlaceholder},
    postCount, posts.empty, replyCount, score.tooltip, share.{contacts, label, public, self},
    sheet.{aboutAuthor, aboutComment, aboutPost, aboutReasoning, abusive.{confirm, guidance},
    {fallacy, label}.confirm, {misleading, spam}.guidance, note.{optional, placeholder,
    required, save, title}, reasoning.hint, stop.{active, confirm, guidance, title}, v0},
    subtitle, title, toast.created, unfollow.{button, confirm, message, title}, withdraw,
    withdraw.{message, title}, withdrawn, withdrawn.{hide, show}
gate (28): apps.title, ask.{always, deny, expired, expiresIn, identity, once, program, title,
    wants}, daemonNotRunning, daemonRunning, records.{empty, title}, revoke.{confirm, message,
    title}, rpcError.{records, revoke, rules}, rules.{empty, grants, revoke, title},
    summary.{events, programs, questions}, title
gettingStarted (14): {contacts, discussion, hosts, profile}.{detail, title}, lead,
    page.{allDone, comeBack, goToDiscussions, hide}, welcome
identitySelector (2): label, none
invite (7): modal.{filterPlaceholder, noContacts, noMatches, sending, sent, subtitle, title}
media (11): audio.save, checkFailed, clickToDownload, downloadFailedRetry, downloading,
    lookingForPeers, viewer.{counter, next, previous, save}, viewTransfers
members (33): count, directAdd.{add, button, failed, noCandidates, title}, empty,
    emptyDiscussion, invite, inviteContact, inviteSent, joined, joinedAddedBy, online,
    remove.{message, messageUnnamed, title}, removeTooltip, role, roleOption.{admin, member},
    sendInvite, title, transfer.{description, failed, noContacts, selectOwner, submit,
    submitUnnamed, title, transferring}, youBadge, youSuffix
music (17): create.placeholder, detail.{addTrack, empty, members, noSelection, uploading},
    empty, error.{addTrack, createPlaylist, deletePlaylist, removeTrack, reorder, upload},
    playlist.{inspect, trackCount}, title, track.inspect
nav (1): more
notify (5): newMessage.{body, fold, title}, someone, unnamedDiscussion
people (22): actions.{addDevice, editProfile, findPeople}, empty.{findPeople, noContacts,
    noIdentities}, host.{status, statusNamed}, invites.{accept, acceptTooltip, decline,
    declineTooltip, from, joined, status, to}, quon.{continueDevice, continueFind, unreachable},
    userCard.{notAContact, unknownUser, you}
presentations (16): create.placeholder, detail.{members, noSelection, noSlides, present}, empty,
    error.{create, delete, dropJson, import, noSlides, parse}, import, list.slideCount, title,
    toast.imported
profile (6): edit.{imageLabel, save, statusLabel, statusPlaceholder, title, uploading}
rpc (1): notConnected
rpcError (42): acceptInvite, createAlbum, createChannel, createDiscussion, createForum,
    createForumComment, createForumPost, createPlaylist, createPresentation, createVideoPost,
    createWorkspace, crossPost, declineInvite, deleteComment, deleteDiscussion, deleteWorkspace,
    editForumItem, followForum, forumReact, joinDiscussion, leaveDiscussion, loadCards,
    loadForumComments, loadForumPost, loadForumPosts, loadForums, loadStatements, openCard,
    publishWorkspace, removeMember, saveAlwaysOn, sendInvite, unfollowForum, unknownError,
    updateChannel, updateDiscussion, updateRole, updateVideoPost, updateWorkspace,
    updateWorkspaceRules, withdrawForumItem, withdrawStatement
schema (327): album.{action.{{addMember, addPhoto, edit, manageMembers, managePhotos,
    removeMember, removePhoto, transferOwnership}.label, delete.{confirm, label}}, description,
    field.{{cover, description, members, membersRole, membersUserId, photos, photosCaption,
    photosFile}.label, name.{label, placeholder}}, label}, appState.{description, field.{app,
    groups, layers, settings, v}.{description, label}, label, share.description},
    card.{description, field.{duration, parentRef, poster, ref, refType, standard, summary,
    tags, title}.label, label}, channel.{action.{{addMember, deleteVideo, editVideo,
    manageMembers, removeMember}.label, {addVideo, changePermissions, edit}.{description,
    label}, {delete, transferOwnership}.{confirm, description, label}}, description,
    field.{{avatar, banner, description, members, membersRole, membersUserId}.label,
    name.{label, placeholder}}, label}, comment.{action.{{changePermissions, edit,
    reply}.{description, label}, delete.{confirm, description, label}, editReply.label},
    description, field.{comment.{label, placeholder}, files.label, replyTo.{description,
    label}}, label}, discussion.{action.{{addComment, edit}.{description, label}, {addMember,
    changeSettings, deleteComment, editComment, manageMembers, removeMember}.label, {delete,
    transferOwnership}.{confirm, description, label}}, description, field.{{avatar, description,
    members, membersRole, membersUserId, settings, settingsAllowAttachments,
    settingsAllowImages, settingsAllowVideos, settingsMaxMessageLength}.label, name.{label,
    placeholder}}, label}, hostState.{description, field.{facts, factsName, factsOs, factsType,
    factsVersion, groups, hid, settings, status, v}.{description, label}, label,
    share.description}, invite.{description, field.{{context, contextName, contextType,
    profileHash}.{description, label}, {invitee, message, status}.label}, label},
    playlist.{action.{{addMember, addTrack, edit, manageMembers, manageTracks, removeMember,
    removeTrack}.label, {delete, transferOwnership}.{confirm, label}}, description,
    field.{{cover, description, members, membersRole, membersUserId, tracks, tracksAlbum,
    tracksArtist, tracksDuration, tracksFile, tracksTitle}.label, name.{label, placeholder}},
    label}, presentation.{action.{{addMember, addSlide, edit, manageMembers, manageSlides,
    removeMember, removeSlide}.label, {delete, transferOwnership}.{confirm, label}},
    description, field.{{cover, description, members, membersRole, membersUserId, overview,
    settings, slides, slidesElement, slidesId, slidesPosition, slidesWidth, tags}.label,
    name.{label, placeholder}}, label}, profile.{action.{delete.{confirm, description, label},
    edit.{description, label}}, description, field.{{alias, status}.{label, placeholder},
    {brief, firstname, image, lastname}.label}, label, share.description},
    readCursor.{action.{delete, edit}.label, description, field.{discussionHash.label,
    lastReadTime.{description, label}}, label, share.description},
    subscription.{action.delete.{description, label}, description, field.channelHash.label,
    label, share.description}, videoPost.{action.{{createDiscussion, edit}.{description, label},
    delete.{confirm, description, label}, {deleteDiscussion, editDiscussion}.label},
    description, field.{{bannerImage, description, tags, videoFile, videoFileDuration,
    videoFileResolution}.label, title.{label, placeholder}}, label},
    workspace.{action.{{addAlbum, addDiscussion, addPlaylist, addPresentation,
    edit}.{description, label}, {addMember, addPhoto, addSlide, addTrack, deleteAlbum,
    deleteDiscussion, deletePlaylist, deletePresentation, editAlbum, editDiscussion,
    editPlaylist, editPresentation, manageMembers, managePhotos, manageSlides, manageTracks,
    removeMember, removePhoto, removeSlide, removeTrack}.label, {delete, rewriteRules,
    transferOwnership}.{confirm, description, label}}, description, field.{{alwaysOn,
    alwaysOnHid, alwaysOnSid, alwaysOnUid, avatar, description, members, membersProfileHash,
    membersRole, membersUserId}.label, name.{label, placeholder}}, label},
    workspacePublic.{action.{delete.{confirm, label}, edit.{description, label}}, description,
    field.{description, logo, name, org, publicMembers, publicMembersProfileHash,
    publicMembersTitle, publicMembersUserId, standard}.label, label}
schemaForm (24): advanced.toggle, array.add, documentPicker.{noMatches, placeholder, searching},
    enum.placeholder, error.{createFailed, saveFailed}, identityPicker.{placeholder,
    selfUnnamed}, loadingDocument, loadingSchema, share.{description, label, members, private,
    public}, submit.{saving, uploading}, title.{create, edit}, unsupportedType,
    writeRules.{description, label}
schemaSpec (4): error.{loadAll, loadDefaults, loadType, loadWriteRules}
settings (119): backup.{backingUp, checkWords.{checkAll, confirm, introAll, introSome,
    showAgain}, enterWords.{adoptIntro, continue, count, placeholder, restore, restoreIntro},
    error.{backup, restore, setup, wordsMismatch, wordsWrong}, intro, lastBackup, lenderUsage,
    mobileHint, noBackupYet, progress.{documents, fetching, files, sending}, remoteIntro,
    restored.{filesBackground, filesDone, filesError, filesFailed, noDate, rejected,
    rejectedUnknown, withDate}, restoreFromFile, restoring, row.{at, atWithNote, missing,
    notLending, offline, otherDevice, restoreTooltip, thisDevice}, showWords.{done, intro},
    toast.{toContact, toFile}, toContact, toFile, unknownContact}, devices.{backedUpAt,
    computer, error.load, intro, keptCount, lendsTo, noBackups, notSeen, phoneOrTablet,
    thisDevice, unknownContact}, feature.{backup, backupHint, channels, channelsHint, discover,
    discoverHint, forums, forumsHint, gate, gateHint, music, musicHint, presentations,
    presentationsHint}, general.{beta, betaHint, developer, devMode, devModeHint, language,
    languageSystem, stayConnected, stayConnectedError, stayConnectedHint, testNotification},
    gettingStarted.{about, show}, section.{backup, devices, general, gettingStarted, quon,
    storage, sync, trash}, storage.{confirmRemove, error.{load, remove, save}, gbUnit, intro,
    lend, lendTo, sizeLabel, stop, usage, usageStopped}, title, trash.{deletedAt, empty,
    error.{load, restore}, intro, loading, restoreTooltip, untitled}
share (11): control.{change, private, privateHint, public, publicHint, specificPeople,
    summaryMany, summaryOne, summaryOneUnknown, summaryPrivate, summaryPublic}
sharing (6): description.{inherited, members, missing, private, public, users}
splash (12): connecting, {coreKeyChanged, noCore, pending, waitingIdentity}.{hint, title},
    denied.{hint, hintWithReason, title}
subscriptions (2): empty, title
syncStatus (6): help, noPeers, offlineHint, onlineHint, peersOnline, title
syncStop (3): none, notice, unknownSigner
time (1): justNow
toast (6): details.{errorTitle, successTitle, title}, detailsButton, dismiss, error.title
topbar (11): notifications, profile, refresh, search.placeholder, theme.{dark, light, system},
    window.{close, maximize, minimize, restore}
upload (3): menu.{files, gallery, takePhoto}
video (43): composer.{banner, browse, channel, channelSelect, creating, description,
    descriptionPlaceholder, dropBanner, dropVideo, error.{createFailed, noChannel, notConnected,
    notLoggedInCreate, notLoggedInEdit, required, updateFailed}, imageFormats, submitCreate,
    submitUpdate, tagPlaceholder, tags, titleCreate, titleEdit, updating, videoFile,
    videoFormats, videoTitle, videoTitlePlaceholder}, continue.{audioFallback, empty, recent,
    resume, title, watchAgain}, post.{duration, invalid, resolution, watch}, viewer.{checking,
    downloadFailed, downloading, loadFailed, save}
workspace (68): alwaysOn.{add, anchor, empty, hint, makeFirst, remove, save, thisDevice, title},
    composer.{avatarLabel, createFailed, createTitle, creating, descriptionLabel,
    descriptionPlaceholder, editTitle, invited, inviteFailed, inviteLabel, inviteSelected,
    loginRequired, nameLabel, namePlaceholder, nameRequired, notConnected, submitCreate,
    submitUpdate, updateFailed, updating, uploading}, detail.{addAlbum, addDiscussion,
    addPlaylist, addPresentation, albums, alwaysOn, delete.{button, message, title},
    discussions, edit, inspect, join, leave, memberCount, members, newAlbumPlaceholder,
    newDiscussionPlaceholder, newPlaylistPlaceholder, newPresentationPlaceholder, noAlbums,
    noDiscussions, noPlaylists, noPresentations, participants, photoCount, playlists,
    presentations, publicProfile, rules, slideCount, trackCount}, rules.{adminsEditDetails,
    hint, membersManageDiscussions, save, saving, title}
workspacePublic (13): composer.{descriptionLabel, hint, logoLabel, membersLabel, nameLabel,
    nameRequired, notConnected, publish, published, publishFailed, publishing, title,
    titlePlaceholder}
workspaces (4): create, empty, memberCount, title
)";

constexpr std::string_view kNotInFinnish = R"(
action (111 of 263): category.{forum, workspace}, forum.{comment.{collapse, copyLink, edit,
    reply, send, withdraw}.{description, label}, {create, follow, moderate, open,
    unfollow}.{description, label}, link.{copy, open}.{description, label}, post.{copyLink,
    create, crossPost, crossPostTo, edit, open, original, withdraw}.{description, label},
    score.{down, up}.{description, label}, sheet.{{close, confirm, fallacy, label,
    stop}.{description, label}, note.{save, withdraw}.{description, label}}, statement.{explain,
    undo}.{description, label}, withdrawn.toggle.{description, label}}, nav.{{forums,
    gate}.{description, label}, workspaces.description}, workspace.{{addAlbum, addDiscussion,
    addPlaylist, addPresentation, create, delete, edit, joinDiscussion, leaveDiscussion,
    members, open, openAlbum, openDiscussion, openPlaylist, openPresentation}.{description,
    label}, {publicProfile, rules}.{description, label, save.{description, label}}}
common (1 of 20): refresh
discover (6 of 19): forum.{announcedBy, announcedByOne, badge, follow, followed, following}
forums (112 of 112): comment.{placeholder, reply, replyPlaceholder, send}, commentCount,
    copy.failed, copyLink, copyLink.done, create.{description, hint, license, name, title},
    crossPost.{action, badge, done, hint, original, title}, {edit, markdown}.hint, edited,
    empty, fallacy.{ad_hominem, {ad_hominem, appeal_to_authority, cherry_picking,
    circular_reasoning, false_dilemma, moving_goalposts, red_herring, slippery_slope, straw_man,
    whataboutism}.explanation, appeal_to_authority, cherry_picking, circular_reasoning,
    false_dilemma, moving_goalposts, red_herring, slippery_slope, straw_man, whataboutism},
    label.{abusive, {abusive, misleading, off_topic, sensitive, spam,
    worth_reading}.explanation, misleading, off_topic, sensitive, spam, worth_reading},
    lastActivity, license.v1, link.{copied, copy}, new, noActivity, notes.marker, open.{missing,
    notFollowed}, post.{bodyPlaceholder, licenseHint, new, newIn, publish, titlePlaceholder},
    postCount, posts.empty, replyCount, score.tooltip, share.{contacts, label, public, self},
    sheet.{aboutAuthor, aboutComment, aboutPost, aboutReasoning, abusive.{confirm, guidance},
    {fallacy, label}.confirm, {misleading, spam}.guidance, note.{optional, placeholder,
    required, save, title}, reasoning.hint, stop.{active, confirm, guidance, title}, v0},
    subtitle, title, toast.created, unfollow.{button, confirm, message, title}, withdraw,
    withdraw.{message, title}, withdrawn, withdrawn.{hide, show}
gate (28 of 28): apps.title, ask.{always, deny, expired, expiresIn, identity, once, program,
    title, wants}, daemonNotRunning, daemonRunning, records.{empty, title}, revoke.{confirm,
    message, title}, rpcError.{records, revoke, rules}, rules.{empty, grants, revoke, title},
    summary.{events, programs, questions}, title
members (5 of 33): directAdd.{add, button, failed, noCandidates, title}
rpcError (24 of 42): createAlbum, createForum, createForumComment, createForumPost,
    createPlaylist, createPresentation, createWorkspace, crossPost, deleteWorkspace,
    editForumItem, followForum, forumReact, joinDiscussion, loadForumComments, loadForumPost,
    loadForumPosts, loadForums, loadStatements, publishWorkspace, unfollowForum,
    updateWorkspace, updateWorkspaceRules, withdrawForumItem, withdrawStatement
schema (64 of 327): workspace.{action.{{addAlbum, addDiscussion, addPlaylist, addPresentation,
    edit}.{description, label}, {addMember, addPhoto, addSlide, addTrack, deleteAlbum,
    deleteDiscussion, deletePlaylist, deletePresentation, editAlbum, editDiscussion,
    editPlaylist, editPresentation, manageMembers, managePhotos, manageSlides, manageTracks,
    removeMember, removePhoto, removeSlide, removeTrack}.label, {delete, rewriteRules,
    transferOwnership}.{confirm, description, label}}, description, field.{{avatar, description,
    members, membersProfileHash, membersRole, membersUserId}.label, name.{label, placeholder}},
    label}, workspacePublic.{action.{delete.{confirm, label}, edit.{description, label}},
    description, field.{description, logo, name, org, publicMembers, publicMembersProfileHash,
    publicMembersTitle, publicMembersUserId, standard}.label, label}
settings (1 of 119): section.sync
syncStop (3 of 3): none, notice, unknownSigner
workspace (58 of 68): composer.{avatarLabel, createFailed, createTitle, creating,
    descriptionLabel, descriptionPlaceholder, editTitle, invited, inviteFailed, inviteLabel,
    inviteSelected, loginRequired, nameLabel, namePlaceholder, nameRequired, notConnected,
    submitCreate, submitUpdate, updateFailed, updating, uploading}, detail.{addAlbum,
    addDiscussion, addPlaylist, addPresentation, albums, delete.{button, message, title},
    discussions, edit, inspect, join, leave, memberCount, members, newAlbumPlaceholder,
    newDiscussionPlaceholder, newPlaylistPlaceholder, newPresentationPlaceholder, noAlbums,
    noDiscussions, noPlaylists, noPresentations, participants, photoCount, playlists,
    presentations, publicProfile, rules, slideCount, trackCount}, rules.{adminsEditDetails,
    hint, membersManageDiscussions, save, saving, title}
workspacePublic (13 of 13): composer.{descriptionLabel, hint, logoLabel, membersLabel,
    nameLabel, nameRequired, notConnected, publish, published, publishFailed, publishing, title,
    titlePlaceholder}
workspaces (4 of 4): create, empty, memberCount, title
)";

// Expands the key lists above: a.{b, c}.d stands for a.b.d and a.c.d.
class KeyList {
 public:
  // family -> its keys, each with the family prefix.
  static std::map<std::string, std::vector<std::string>> parse(std::string_view text) {
    std::map<std::string, std::vector<std::string>> out;
    KeyList p(text);
    for (;;) {
      p.skip();
      if (p.i_ >= text.size()) break;
      const std::string family = p.name();
      p.skip();
      // "(263): " or "(111 of 263): "
      p.i_ = text.find("): ", p.i_) + 3;
      std::vector<std::string> keys = p.list();
      for (std::string& k : keys) k = family + "." + k;
      out[family] = std::move(keys);
    }
    return out;
  }

 private:
  explicit KeyList(std::string_view t) : t_(t) {}

  void skip() {
    while (i_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[i_]))) ++i_;
  }
  std::string name() {
    const std::size_t start = i_;
    while (i_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[i_])) || t_[i_] == '_')) ++i_;
    EXPECT_LT(start, i_) << "name expected at " << t_.substr(i_, 20);
    return std::string(t_.substr(start, i_ - start));
  }
  std::vector<std::string> list() {
    std::vector<std::string> items;
    for (;;) {
      for (std::string& s : sequence()) items.push_back(std::move(s));
      skip();
      if (i_ < t_.size() && t_[i_] == ',') {
        ++i_;
        continue;
      }
      return items;
    }
  }
  std::vector<std::string> sequence() {
    std::vector<std::string> result{""};
    for (bool first = true;; first = false) {
      skip();
      std::vector<std::string> atom;
      if (t_[i_] == '{') {
        ++i_;
        atom = list();
        skip();
        EXPECT_EQ(t_[i_], '}');
        ++i_;
      } else {
        atom = {name()};
      }
      std::vector<std::string> next;
      for (const std::string& r : result)
        for (const std::string& a : atom) next.push_back(first ? a : r + "." + a);
      result = std::move(next);
      if (i_ < t_.size() && t_[i_] == '.') {
        ++i_;
        continue;
      }
      return result;
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

std::set<std::string> keys_of(const LocaleFile& f) {
  std::set<std::string> keys;
  for (const auto& [k, e] : f.messages) keys.insert(k);
  return keys;
}

std::map<std::string, std::size_t> family_counts(const std::set<std::string>& keys) {
  std::map<std::string, std::size_t> counts;
  for (const std::string& k : keys) ++counts[k.substr(0, k.find('.'))];
  return counts;
}

class I18nEmbeddedTest : public testing::Test {
 protected:
  const LocaleFile& en() const { return catalogues().at("en"); }
  const LocaleFile& fi() const { return catalogues().at("fi"); }
};

TEST_F(I18nEmbeddedTest, TableAndMap) {
  ASSERT_EQ(EMBEDDED.size(), 2u);
  EXPECT_EQ(EMBEDDED[0].id, "en");
  EXPECT_EQ(EMBEDDED[1].id, "fi");
  testing::internal::CaptureStderr();
  const Catalogues& map = catalogues();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // both load
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, "en");
  EXPECT_EQ(en().name, "English");
  EXPECT_EQ(fi().name, "Suomi");
  EXPECT_EQ(en().glossary.size(), 5u);
  EXPECT_EQ(fi().glossary.size(), 26u);
  EXPECT_EQ(en().glossary.at("trash"), "Where deleted items wait and can be restored.");
  EXPECT_EQ(fi().glossary.at("read cursor"), "lukukohta");
  // Pretty-printed UTF-8 JSON with two-space indentation.
  EXPECT_TRUE(EMBEDDED[0].text.starts_with("{\n  \""));
}

TEST_F(I18nEmbeddedTest, KeySetsAreExactlyTheListedOnes) {
  const auto english = KeyList::parse(kEnglishKeys);
  const auto missing = KeyList::parse(kNotInFinnish);
  std::set<std::string> want_en, want_fi, not_fi;
  for (const auto& [family, keys] : missing) not_fi.insert(keys.begin(), keys.end());
  for (const auto& [family, keys] : english) {
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size()) << family;
    want_en.insert(keys.begin(), keys.end());
    for (const std::string& k : keys)
      if (!not_fi.contains(k)) want_fi.insert(k);
  }
  EXPECT_EQ(want_en.size(), 1441u);
  EXPECT_EQ(not_fi.size(), 430u);
  EXPECT_EQ(want_fi.size(), 1011u);
  EXPECT_EQ(keys_of(en()), want_en);
  EXPECT_EQ(keys_of(fi()), want_fi);

  // A few rows of the per-family counts, English and Finnish.
  const auto en_counts = family_counts(keys_of(en()));
  const auto fi_counts = family_counts(keys_of(fi()));
  EXPECT_EQ(en_counts.size(), 49u);
  EXPECT_EQ(en_counts.at("action"), 263u);
  EXPECT_EQ(fi_counts.at("action"), 152u);
  EXPECT_EQ(en_counts.at("schema"), 327u);
  EXPECT_EQ(fi_counts.at("schema"), 263u);
  EXPECT_EQ(en_counts.at("settings"), 119u);
  EXPECT_EQ(fi_counts.at("settings"), 118u);
  EXPECT_FALSE(fi_counts.contains("forums"));
}

TEST_F(I18nEmbeddedTest, EveryMessageParsesAndCarriesItsNoteOrSource) {
  for (const auto& [id, file] : catalogues()) {
    for (const auto& [key, entry] : file.messages) {
      EXPECT_FALSE(entry.text.empty()) << id << " " << key;
      const auto parts = format::parse(entry.text);
      EXPECT_TRUE(parts.has_value()) << id << " " << key << ": " << parts.error().message();
    }
  }
  for (const auto& [key, entry] : en().messages) {
    EXPECT_TRUE(entry.note.has_value() && !entry.note->empty()) << key;
    EXPECT_FALSE(entry.src.has_value()) << key;
  }
  for (const auto& [key, entry] : fi().messages) {
    ASSERT_TRUE(entry.src.has_value()) << key;
    const std::string& english = en().messages.at(key).text;
    const auto digest = common::crypto::sha256(
        {reinterpret_cast<const std::uint8_t*>(english.data()), english.size()});
    EXPECT_EQ(*entry.src, common::hex_encode(digest).substr(0, 8)) << key;
  }
  EXPECT_EQ(fi().messages.at("notify.someone").src, "864c855e");
}

TEST_F(I18nEmbeddedTest, TextsTheBackendRenders) {
  struct Row {
    const char* key;
    const char* en;
    const char* fi;
    const char* note;
  };
  const Row rows[] = {
      {"notify.newMessage.title", "New message in {title}", "Uusi viesti: {title}",
       "OS notification title; {title} is the discussion's name."},
      {"notify.newMessage.body", "{author}: {text}", "{author}: {text}",
       "OS notification body: who wrote, then the start of their message. Change only the punctuation, if the "
       "language needs."},
      {"notify.newMessage.fold", "{count, plural, one {# new message} other {# new messages}}",
       "{count, plural, one {# uusi viesti} other {# uutta viestiä}}",
       "Last line of an OS notification that collects several messages from one discussion; count is 2 or more."},
      {"notify.someone", "Someone", "Joku", "Stands in for an author whose name isn't known yet, in notifications."},
      {"notify.unnamedDiscussion", "Discussion", "Keskustelu",
       "Stands in for a discussion that has no name, in notification titles."},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(en().messages.at(r.key).text, r.en) << r.key;
    EXPECT_EQ(en().messages.at(r.key).note, r.note) << r.key;
    EXPECT_EQ(fi().messages.at(r.key).text, r.fi) << r.key;
  }
  // A sample of the type-schema texts, in both languages where both exist.
  EXPECT_EQ(en().messages.at("schema.profile.field.alias.placeholder").text, "Your name...");
  EXPECT_EQ(en().messages.at("schema.invite.field.profileHash.description").text,
            "Set by invitee on accept — so inviter can pull the profile");
  EXPECT_EQ(fi().messages.at("schema.presentation.action.delete.confirm").text, "Poistetaanko tämä esitys?");
  EXPECT_EQ(fi().messages.at("schema.workspace.field.alwaysOn.label").text, "Aina päällä olevat laitteet");
  EXPECT_FALSE(fi().messages.contains("schema.workspace.field.name.label"));
}

}  // namespace
}  // namespace i18n::catalog
