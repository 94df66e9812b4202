// Folder commands: LIST, STATUS, SELECT/EXAMINE, CLOSE, UNSELECT, CREATE, DELETE.
#include "platform/imap/client.h"

#include "platform/imap/session.h"
#include "platform/imap/utf7.h"

#include <fmt/format.h>

namespace quillmar::imap {
namespace {

using detail::EtpanPtr;

// Appends to out, with \Marked, \Noselect or \Unmarked ahead of the rest. libetpan gives extension
// flags without their backslash, so it is put back here: "Sent" becomes "\Sent". Null flags add
// nothing.
void addListAttributes(const mailimap_mbx_list_flags* flags, std::vector<std::string>& out) {
    if (!flags) return;
    if (flags->mbf_type == MAILIMAP_MBX_LIST_FLAGS_SFLAG) {
        switch (flags->mbf_sflag) {
            case MAILIMAP_MBX_LIST_SFLAG_MARKED: out.emplace_back("\\Marked"); break;
            case MAILIMAP_MBX_LIST_SFLAG_NOSELECT: out.emplace_back("\\Noselect"); break;
            case MAILIMAP_MBX_LIST_SFLAG_UNMARKED: out.emplace_back("\\Unmarked"); break;
            default: break;
        }
    }
    for (clistiter* it = flags->mbf_oflags ? clist_begin(flags->mbf_oflags) : nullptr; it; it = clist_next(it)) {
        auto* f = static_cast<mailimap_mbx_list_oflag*>(clist_content(it));
        if (f->of_type == MAILIMAP_MBX_LIST_OFLAG_NOINFERIORS) out.emplace_back("\\Noinferiors");
        else if (f->of_type == MAILIMAP_MBX_LIST_OFLAG_FLAG_EXT && f->of_flag_ext)
            out.push_back(std::string("\\") + f->of_flag_ext);
    }
}

// Looks for HIGHESTMODSEQ among the response codes libetpan kept. The result is empty if the
// server sent none, or sent NOMODSEQ, which also cancels a value found earlier in the list; a
// later value replaces an earlier one.
std::optional<uint64_t> highestModSeqOf(const mailimap_response_info* info) {
    std::optional<uint64_t> value;
    for (clistiter* it = info && info->rsp_extension_list ? clist_begin(info->rsp_extension_list) : nullptr; it;
         it = clist_next(it)) {
        auto* ext = static_cast<mailimap_extension_data*>(clist_content(it));
        // ext_data is untyped, so the cast below holds only when both the extension and the type
        // match.
        if (ext->ext_extension->ext_id != MAILIMAP_EXTENSION_CONDSTORE ||
            ext->ext_type != MAILIMAP_CONDSTORE_TYPE_RESP_TEXT_CODE || !ext->ext_data)
            continue;
        auto* code = static_cast<mailimap_condstore_resptextcode*>(ext->ext_data);
        if (code->cs_type == MAILIMAP_CONDSTORE_RESPTEXTCODE_HIGHESTMODSEQ) value = code->cs_data.cs_modseq_value;
        else if (code->cs_type == MAILIMAP_CONDSTORE_RESPTEXTCODE_NOMODSEQ) value.reset();
    }
    return value;
}

}  // namespace

Result<std::vector<MailboxInfo>> Client::list(std::string_view reference, std::string_view pattern) {
    if (!s_) return failCode("LIST: not connected", ErrorCode::Closed);
    QM_TRY(s_->usable("LIST"));
    // A reference or pattern that cannot be converted returns from here, before anything is sent.
    QM_TRY_ASSIGN(auto ref, detail::wireName(reference));
    QM_TRY_ASSIGN(auto pat, detail::wireName(pattern));
    clist* raw = nullptr;
    int rc = mailimap_list(s_->imap, ref.c_str(), pat.c_str(), &raw);
    // Takes ownership before rc is looked at, so that a list is freed on the error return as well.
    // The loop below reads through raw while result still owns it.
    EtpanPtr<clist, mailimap_list_result_free> result(raw);
    if (rc != MAILIMAP_NO_ERROR) return s_->failed(rc, "LIST");
    std::vector<MailboxInfo> out;
    for (clistiter* it = raw ? clist_begin(raw) : nullptr; it; it = clist_next(it)) {
        auto* mb = static_cast<mailimap_mailbox_list*>(clist_content(it));
        if (!mb->mb_name) continue;
        MailboxInfo info;
        info.rawName = mb->mb_name;
        // A folder whose name does not decode is still listed, under its raw name. "Entw&APw-rfe"
        // decodes to "Entwürfe", while rawName keeps the server's spelling.
        auto decoded = decodeModifiedUtf7(info.rawName);
        info.name = decoded ? *decoded : info.rawName;
        info.delimiter = mb->mb_delimiter;
        addListAttributes(mb->mb_flag, info.attributes);
        out.push_back(std::move(info));
    }
    return out;
}

// Asks only for the items wanted. A value the server leaves out keeps the default that
// MailboxStatus gives it.
Result<MailboxStatus> Client::status(std::string_view mailbox, const StatusItems& items) {
    if (!s_) return failCode("STATUS: not connected", ErrorCode::Closed);
    QM_TRY(s_->usable("STATUS"));
    QM_TRY_ASSIGN(auto name, detail::wireName(mailbox));
    EtpanPtr<mailimap_status_att_list, mailimap_status_att_list_free> atts(mailimap_status_att_list_new_empty());
    if (!atts) return failCode("STATUS: out of memory", ErrorCode::Closed);
    // True for an unwanted item as well as for an added one, so the chain below stops only when
    // libetpan fails to add one.
    auto add = [&](bool wanted, int att) {
        return !wanted || mailimap_status_att_list_add(atts.get(), att) == MAILIMAP_NO_ERROR;
    };
    // HIGHESTMODSEQ belongs to CONDSTORE, and a server without it may reject the whole command, so
    // the item is dropped without an error.
    bool modseq = items.highestModSeq && s_->hasCapability("CONDSTORE");
    if (!add(items.messages, MAILIMAP_STATUS_ATT_MESSAGES) || !add(items.recent, MAILIMAP_STATUS_ATT_RECENT) ||
        !add(items.uidNext, MAILIMAP_STATUS_ATT_UIDNEXT) || !add(items.uidValidity, MAILIMAP_STATUS_ATT_UIDVALIDITY) ||
        !add(items.unseen, MAILIMAP_STATUS_ATT_UNSEEN) || !add(modseq, MAILIMAP_STATUS_ATT_HIGHESTMODSEQ))
        return failCode("STATUS: out of memory", ErrorCode::Closed);
    // Also reached when highestModSeq was the only item asked and the server lacks CONDSTORE.
    // STATUS needs at least one item, so nothing is sent.
    if (clist_count(atts->att_list) == 0) return failCode("STATUS: no items asked", ErrorCode::Invalid);

    mailimap_mailbox_data_status* raw = nullptr;
    int rc = mailimap_status(s_->imap, name.c_str(), atts.get(), &raw);
    EtpanPtr<mailimap_mailbox_data_status, mailimap_mailbox_data_status_free> data(raw);
    if (rc != MAILIMAP_NO_ERROR) return s_->failed(rc, "STATUS");
    MailboxStatus st;
    for (clistiter* it = raw && raw->st_info_list ? clist_begin(raw->st_info_list) : nullptr; it; it = clist_next(it)) {
        auto* info = static_cast<mailimap_status_info*>(clist_content(it));
        switch (info->st_att) {
            case MAILIMAP_STATUS_ATT_MESSAGES: st.messages = info->st_value; break;
            case MAILIMAP_STATUS_ATT_RECENT: st.recent = info->st_value; break;
            case MAILIMAP_STATUS_ATT_UIDNEXT: st.uidNext = info->st_value; break;
            case MAILIMAP_STATUS_ATT_UIDVALIDITY: st.uidValidity = info->st_value; break;
            case MAILIMAP_STATUS_ATT_UNSEEN: st.unseen = info->st_value; break;
            // The mod-sequence does not come in st_value: libetpan hands it over as extension
            // data. Other items that are not known here are ignored.
            default:
                if (info->st_ext_data && info->st_ext_data->ext_extension->ext_id == MAILIMAP_EXTENSION_CONDSTORE &&
                    info->st_ext_data->ext_type == MAILIMAP_CONDSTORE_TYPE_STATUS_INFO && info->st_ext_data->ext_data)
                    st.highestModSeq = static_cast<mailimap_condstore_status_info*>(info->st_ext_data->ext_data)
                                           ->cs_highestmodseq_value;
                break;
        }
    }
    return st;
}

Result<SelectedMailbox> Client::select(std::string_view mailbox) { return open(mailbox, false); }
Result<SelectedMailbox> Client::examine(std::string_view mailbox) { return open(mailbox, true); }

// Does the work of select and examine, which differ only in readOnly. The result is the snapshot
// that selected() builds, so a later selected() reports the same kind of data.
Result<SelectedMailbox> Client::open(std::string_view mailbox, bool readOnly) {
    const char* command = readOnly ? "EXAMINE" : "SELECT";
    if (!s_) return failCode(fmt::format("{}: not connected", command), ErrorCode::Closed);
    QM_TRY(s_->usable(command));
    QM_TRY_ASSIGN(auto name, detail::wireName(mailbox));
    // Cleared before the command, because a SELECT that the server refuses also leaves the old
    // mailbox unselected. It comes after wireName, so a name that cannot be converted leaves the
    // present selection alone.
    s_->selectedName.clear();
    s_->highestModSeq.reset();
    // With CONDSTORE the server reports HIGHESTMODSEQ; a plain SELECT may not.
    bool condstore = s_->hasCapability("CONDSTORE");
    uint64_t modseq = 0;
    int rc;
    if (condstore)
        rc = readOnly ? mailimap_examine_condstore(s_->imap, name.c_str(), &modseq)
                      : mailimap_select_condstore(s_->imap, name.c_str(), &modseq);
    else rc = readOnly ? mailimap_examine(s_->imap, name.c_str()) : mailimap_select(s_->imap, name.c_str());
    if (rc != MAILIMAP_NO_ERROR) return s_->failed(rc, command);
    // Keeps the caller's spelling, not the wire form.
    s_->selectedName = std::string(mailbox);
    if (condstore) s_->highestModSeq = highestModSeqOf(s_->imap->imap_response_info);
    // Zero is not a valid mod-sequence, so it becomes an empty value and callers have just one
    // "unknown" case to test.
    if (s_->highestModSeq && *s_->highestModSeq == 0) s_->highestModSeq.reset();
    auto current = selected();
    // Guards the dereference below: selected() is empty when libetpan is not in the selected
    // state, even if the command succeeded.
    if (!current) return failCode(fmt::format("{}: no selection state after success", command), ErrorCode::Bad);
    return *current;
}

// Builds a copy from libetpan's state and from the name and mod-sequence kept in the session;
// nothing is sent. It is empty when no mailbox is selected, which is what idle and beginIdle test
// for. Counts are as fresh as the last response read.
std::optional<SelectedMailbox> Client::selected() const {
    if (!s_ || !s_->imap || s_->imap->imap_state != MAILIMAP_STATE_SELECTED || !s_->imap->imap_selection_info)
        return std::nullopt;
    const auto* sel = s_->imap->imap_selection_info;
    SelectedMailbox out;
    out.name = s_->selectedName;
    // The server decides this, so select can also end up with a read-only mailbox.
    out.readOnly = sel->sel_perm == MAILIMAP_MAILBOX_READONLY;
    out.exists = sel->sel_exists;
    out.recent = sel->sel_recent;
    out.uidValidity = sel->sel_uidvalidity;
    out.uidNext = sel->sel_uidnext;
    out.firstUnseen = sel->sel_first_unseen;
    out.highestModSeq = s_->highestModSeq;
    clist* flags = sel->sel_flags ? sel->sel_flags->fl_list : nullptr;
    for (clistiter* it = flags ? clist_begin(flags) : nullptr; it; it = clist_next(it))
        if (auto name = detail::flagName(static_cast<mailimap_flag*>(clist_content(it)))) out.flags.push_back(*name);
    for (clistiter* it = sel->sel_perm_flags ? clist_begin(sel->sel_perm_flags) : nullptr; it; it = clist_next(it)) {
        auto* pf = static_cast<mailimap_flag_perm*>(clist_content(it));
        // "\*" means that clients may create new keywords. It stands for no single flag, so it is
        // written out here and not passed to flagName.
        if (pf->fl_type == MAILIMAP_FLAG_PERM_ALL) {
            out.permanentFlags.emplace_back("\\*");
        } else if (pf->fl_flag) {
            if (auto name = detail::flagName(pf->fl_flag)) out.permanentFlags.push_back(*name);
        }
    }
    return out;
}

// On a read-write mailbox CLOSE also removes the messages marked \Deleted, while UNSELECT leaves
// them in place. The name and mod-sequence are dropped only after success.
Result<void> Client::close() {
    if (!s_) return failCode("CLOSE: not connected", ErrorCode::Closed);
    if (auto ok = s_->usable("CLOSE"); !ok) return ok;
    int rc = mailimap_close(s_->imap);
    if (rc != MAILIMAP_NO_ERROR) return s_->failed(rc, "CLOSE");
    s_->selectedName.clear();
    s_->highestModSeq.reset();
    return {};
}

Result<void> Client::unselect() {
    if (!s_) return failCode("UNSELECT: not connected", ErrorCode::Closed);
    if (auto ok = s_->usable("UNSELECT"); !ok) return ok;
    if (!s_->hasCapability("UNSELECT"))
        return failCode("UNSELECT: the server does not offer UNSELECT", ErrorCode::Unsupported);
    int rc = mailimap_custom_command(s_->imap, "UNSELECT");
    if (rc != MAILIMAP_NO_ERROR) return s_->failed(rc, "UNSELECT");
    // libetpan knows no UNSELECT: leave its selection state as CLOSE would.
    if (s_->imap->imap_selection_info) {
        mailimap_selection_info_free(s_->imap->imap_selection_info);
        // Must be null after the free, since selected(), collect and noopUpdate test this pointer
        // before they read through it.
        s_->imap->imap_selection_info = nullptr;
    }
    // libetpan must also know that no mailbox is open. From here on selected() is empty, and idle
    // and beginIdle refuse to start.
    s_->imap->imap_state = MAILIMAP_STATE_AUTHENTICATED;
    s_->selectedName.clear();
    s_->highestModSeq.reset();
    return {};
}

// The new folder is not selected by this; that takes a call to select.
Result<void> Client::create(std::string_view mailbox) {
    if (!s_) return failCode("CREATE: not connected", ErrorCode::Closed);
    if (auto ok = s_->usable("CREATE"); !ok) return ok;
    QM_TRY_ASSIGN(auto name, detail::wireName(mailbox));
    int rc = mailimap_create(s_->imap, name.c_str());
    if (rc != MAILIMAP_NO_ERROR) return s_->failed(rc, "CREATE");
    return {};
}

// Works on the server's folder only: the selected name and mod-sequence kept in the session stay
// as they are, whichever mailbox is named.
Result<void> Client::deleteMailbox(std::string_view mailbox) {
    if (!s_) return failCode("DELETE: not connected", ErrorCode::Closed);
    if (auto ok = s_->usable("DELETE"); !ok) return ok;
    QM_TRY_ASSIGN(auto name, detail::wireName(mailbox));
    int rc = mailimap_delete(s_->imap, name.c_str());
    if (rc != MAILIMAP_NO_ERROR) return s_->failed(rc, "DELETE");
    return {};
}

}  // namespace quillmar::imap
