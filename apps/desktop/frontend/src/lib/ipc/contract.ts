// Every command and event between the pages and the native side. The commands,
// their argument keys, the window labels, the events, the records, unions and
// enumerations they carry, and the data file's defaults are generated from the
// native tables (./contract.generated.ts); the error record and the pages'
// own names are declared in ./declared.ts.
export * from './contract.generated';
export * from './declared';
