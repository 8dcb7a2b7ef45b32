// An edited document against the file on disk. A save names the revision the text was based on;
// the server refuses it (409) when the file changed since, and then both texts stay in view until
// the user chooses: reload takes the disk's text, overwrite saves the user's text against the
// revision the user has now seen, so a file that changed yet again is refused again, never
// silently overwritten.

export interface DiskText {
  text: string;
  // "" when the file does not exist yet.
  revision: string;
}

export interface EditedDocument {
  // What the editor shows and the user changes.
  text: string;
  // The disk's text and revision that `text` started from.
  base: DiskText;
  // After a refused save or a change on disk while edited: what the disk holds now.
  conflict: DiskText | null;
}

export interface SaveRequest {
  content: string;
  expected_revision: string;
}

export const opened = (disk: DiskText): EditedDocument => ({ text: disk.text, base: disk, conflict: null });

export const isDirty = (doc: EditedDocument) => doc.text !== doc.base.text;

export const edited = (doc: EditedDocument, text: string): EditedDocument => ({ ...doc, text });

// An editor that writes the same document in its own form (a rich-text editor's JSON): an
// unedited document takes that form as its base, so it does not count as edited.
export function rebased(doc: EditedDocument, text: string): EditedDocument {
  return isDirty(doc) ? doc : { ...doc, text, base: { ...doc.base, text } };
}

// What a save sends; none while a conflict waits for the user's choice.
export function saveRequest(doc: EditedDocument): SaveRequest | null {
  if (doc.conflict) return null;
  return { content: doc.text, expected_revision: doc.base.revision };
}

// Overwrite: the user's text against the disk revision shown beside it.
export function overwriteRequest(doc: EditedDocument): SaveRequest | null {
  if (!doc.conflict) return null;
  return { content: doc.text, expected_revision: doc.conflict.revision };
}

// The save of `sent` succeeded with `revision`; text typed since stays unsaved.
export function saved(doc: EditedDocument, sent: SaveRequest, revision: string): EditedDocument {
  return { text: doc.text, base: { text: sent.content, revision }, conflict: null };
}

// A 409: the disk holds `disk` now. The user's text is kept as it is.
export const refused = (doc: EditedDocument, disk: DiskText): EditedDocument => ({ ...doc, conflict: disk });

export const reloaded = (doc: EditedDocument): EditedDocument => (doc.conflict ? opened(doc.conflict) : doc);

// The document already knows the disk at `revision`: its base (our own save coming back) or the
// conflict shown beside it.
export const knowsRevision = (doc: EditedDocument, revision: string): boolean =>
  revision === doc.base.revision || (doc.conflict !== null && revision === doc.conflict.revision);

// The file changed on disk (a "files" batch named it): an unedited document follows it, an edited
// one shows the conflict; a revision it knows changes nothing.
export function diskChanged(doc: EditedDocument, disk: DiskText): EditedDocument {
  if (knowsRevision(doc, disk.revision)) return doc;
  if (!isDirty(doc) && !doc.conflict) return opened(disk);
  if (disk.text === doc.text) return opened(disk);
  return refused(doc, disk);
}
