// The text dump of a whole profile and of its header.
#include "icc/core/math.h"
#include "icc/core/icc.h"
#include "icc/encoding/names.h"
#include "icc/tags/tag.h"

// The verbosity only decides whether the header is printed; any level from 1 up gives the same
// text.
void icmHeader::dump(icmFile* op, int verb) {
    if (verb < 1) return;
    op->printf("Header:\n");
    op->printf("  size         = %d bytes\n", static_cast<int>(size));
    op->printf("  CMM          = %s\n", sig_to_text(cmmId));
    op->printf("  Version      = %d.%d.%d\n", majorVersion, minorVersion, bugFixVersion);
    op->printf("  Device Class = %s\n", profile_class_name(deviceClass));
    op->printf("  Color Space  = %s\n", colorspace_name(colorSpace));
    op->printf("  Conn. Space  = %s\n", colorspace_name(pcs));
    op->printf("  Date, Time   = %s\n", datetime_to_text(&date));
    op->printf("  Platform     = %s\n", platform_name(platform));
    op->printf("  Flags        = %s\n", profile_flags_text(flags));
    op->printf("  Dev. Mnfctr. = %s\n", sig_to_text(manufacturer));
    op->printf("  Dev. Model   = %s\n", sig_to_text(model));
    op->printf("  Dev. Attrbts = %s\n", device_attributes_text(attributes.l));
    op->printf("  Rndrng Intnt = %s\n", rendering_intent_name(static_cast<unsigned int>(renderingIntent)));
    op->printf("  Illuminant   = %s\n", xyz_lab_to_text(illuminant));
    op->printf("  Creator      = %s\n", sig_to_text(creator));
    if (profile->isV4) {
        bool set = false;
        // One nonzero byte is enough for the ID to count as set, so sixteen zero bytes print as
        // not set.
        for (unsigned char b : id) set = set || b != 0;
        if (!set)
            op->printf("  ID           = <Not set>\n");
        else
            op->printf("  ID           = %02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X\n", id[0],
                       id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13],
                       id[14], id[15]);
    }
    op->printf("\n");
}

// Prints the header and then the table in entry order. Tag objects get verb - 1, so a call with 1
// lists the entries and hands their objects level 0. Reading tags here can overwrite errorCode and
// errorText.
void icc::dump(icmFile* op, int verb) {
    if (verb <= 0) return;
    op->printf("icc:\n");
    if (header != nullptr) header->dump(op, verb);
    for (unsigned int i = 0; i < tagCount; i++) {
        op->printf("tag %d:\n", static_cast<int>(i));
        op->printf("  sig      %s\n", sig_to_text(tags[i].tagSig));
        op->printf("  type     %s\n", sig_to_text(tags[i].typeSig));
        op->printf("  offset   %d\n", static_cast<int>(tags[i].offset));
        op->printf("  size     %d\n", static_cast<int>(tags[i].size));
        icmTagObject* o = tags[i].object;
        // A tag that is not loaded is read for the dump and released again.
        // read_tag goes by signature, so it loads the first entry with this
        // signature; that entry is the one to release afterwards.
        int loadedHere = -1;
        if (o == nullptr) {
            // The entry being dumped carries this signature itself, so the search cannot return
            // -1.
            int first = find_tag(tags[i].tagSig);
            // Noted before read_tag, because a successful read leaves the first entry loaded
            // either way. If entries 0 and 3 share a signature and the caller had loaded 0,
            // dumping 3 borrows that object and must leave it loaded.
            bool wasLoaded = tags[first].object != nullptr;
            o = read_tag(tags[i].tagSig);
            // A tag that cannot be read is reported, and the dump goes on with the next entry.
            if (o == nullptr)
                op->printf("Unable to read: %d, %s\n", errorCode, errorText);
            else if (!wasLoaded)
                loadedHere = first;
        }
        if (o != nullptr) o->dump(op, verb - 1);
        // This drops just the reference taken above; an object that another entry also holds stays
        // alive.
        if (loadedHere >= 0) unread_tag(tags[loadedHere].tagSig);
        op->printf("\n");
    }
}
