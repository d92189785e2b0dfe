#pragma once

#include "launcher/documents/publicationrecord.h"

#include <QByteArray>
#include <QList>

class SigningKey;

// The signed record of a publication as the publisher writes it (see
// launcher/documents/publicationrecord.h).

// The payload: deterministic JSON, sorted keys.
QByteArray publicationPayloadJson(const PublicationRecord& record);
// The envelope of `payload` with one signature by each of `keys`.
QByteArray signedPublicationJson(const QByteArray& payload, const QList<const SigningKey*>& keys);
// The publication number a record holds, read without checking its signatures (the publisher
// reads its own tree); -1 when the bytes hold no readable record.
qint64 publicationNumberIn(const QByteArray& record);
