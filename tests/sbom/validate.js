// SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
// SPDX-License-Identifier: MIT
// Validates a CycloneDX 1.6 JSON document against the schema that CycloneDX's own JavaScript
// library carries, strictly (no properties beyond the schema's). Prints "valid" and exits 0, or
// prints the schema errors and exits 1.
//   usage: node validate.js FILE   (with NODE_PATH naming the node_modules that npm ci made)
"use strict";

const fs = require("fs");
const CDX = require("@cyclonedx/cyclonedx-library");

const validator = new CDX.Validation.JsonStrictValidator("1.6"); // the CycloneDX version the SBOM declares
validator.validate(fs.readFileSync(process.argv[2], "utf8")).then(
    (errors) => {
        if (errors === null) {
            console.log("valid");
        } else {
            console.log(JSON.stringify(errors, null, 2));
            process.exitCode = 1;
        }
    },
    (error) => {
        console.log(String(error));
        process.exitCode = 2;
    });
