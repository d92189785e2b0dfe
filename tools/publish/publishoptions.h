#pragma once

#include "publishrequest.h"

#include <QStringList>

enum class OptionsOutcome
{
    Run,
    Help, // help text in *text
    Error, // message in *text
};

// Reads the command line (arguments including the program name) into `request`.
OptionsOutcome parsePublishOptions(const QStringList& arguments, PublishRequest* request,
                                   QString* text);
