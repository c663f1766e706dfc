// The built-in stations, in the order the radio screen shows them. Broadcasters move their
// streams now and then; a preset that stops playing needs its broadcaster's current address.

import type { Station } from '../library/types';

export type { Station };

const somafm = (channel: string) => `https://ice1.somafm.com/${channel}-128-mp3`;
const fip = (stream: string) => `https://icecast.radiofrance.fr/${stream}-midfi.mp3`;
const swiss = (stream: string) => `https://stream.srg-ssr.ch/m/${stream}/mp3_128`;
const radio181 = (channel: string) => `http://listen.181fm.com/181-${channel}_128k.mp3`;

const ROWS: ReadonlyArray<[genre: string, id: string, name: string, url: string]> = [
  ['Pop', 'somafm-poptron', 'PopTron', somafm('poptron')],
  ['Pop', 'somafm-indiepop', 'Indie Pop Rocks', somafm('indiepop')],
  ['Pop', 'swiss-pop', 'Radio Swiss Pop', swiss('rsp')],
  ['Pop', 'fip-pop', 'FIP Pop', fip('fippop')],
  ['Hip-Hop/Rap', 'all-underground-hiphop', 'All Underground Hip Hop', 'https://stream.zeno.fm/allundergroundhiphop'],
  ['Hip-Hop/Rap', '100-hiphop-rnb', '100 Hip Hop and RNB FM', 'http://pureplay.cdnstream1.com/6045_128.mp3'],
  ['Hip-Hop/Rap', 'gotradio-hiphop', 'GotRadio Hip Hop Stop', 'http://pureplay.cdnstream1.com/6046_128.mp3'],
  ['Hip-Hop/Rap', 'urban-hiphop-rnb', 'Urban Radio — Hip Hop / R&B', 'https://stream.urbanradio.com/hiphop-rnb.mp3'],
  ['Rock', 'kexp', 'KEXP (Seattle)', 'https://kexp.streamguys1.com/kexp160.aac'],
  ['Rock', 'radioparadise', 'Radio Paradise', 'https://stream.radioparadise.com/mp3-192'],
  ['Rock', 'rdmix-classicrock', 'RdMix Classic Rock', 'https://cast1.torontocast.com:2085/stream'],
  ['Rock', '181fm-rock', '181.FM Rock', radio181('rock')],
  ['Rock', 'fip-rock', 'FIP Rock', fip('fiprock')],
  ['Metal', 'somafm-metal', 'Metal Detector', somafm('metal')],
  ['Metal', 'fip-metal', 'FIP Metal', fip('fipmetal')],
  ['Country', '181fm-kickincountry', "181.FM Kickin' Country", radio181('kickincountry')],
  ['Country', 'somafm-bootliquor', 'Boot Liquor', somafm('bootliquor')],
  ['Reggae', 'somafm-reggae', 'Heavyweight Reggae', somafm('reggae')],
  ['Reggae', 'reggae-chill-cafe', 'Reggae Chill Cafe (Toronto)', 'https://cast1.torontocast.com:2120/stream'],
  ['Reggae', 'lagrosseradio-reggae', 'La Grosse Radio Reggae', 'http://hd.lagrosseradio.info:8000/lagrosseradio-reggae-192.mp3'],
  ['Reggae', 'fip-reggae', 'FIP Reggae', fip('fipreggae')],
  ['EDM', 'somafm-sonicuniverse', 'Sonic Universe', somafm('sonicuniverse')],
  ['EDM', 'somafm-suburbsofgoa', 'Suburbs of Goa', somafm('suburbsofgoa')],
  ['EDM', 'somafm-defcon', 'DEF CON Radio', somafm('defcon')],
  ['EDM', 'somafm-beatblender', 'Beat Blender', somafm('beatblender')],
  ['EDM', 'somafm-cliqhop', 'Cliq Hop', somafm('cliqhop')],
  ['EDM', 'fip-electro', 'FIP Electro', fip('fipelectro')],
  ['Ambient', 'somafm-groovesalad', 'Groove Salad', somafm('groovesalad')],
  ['Ambient', 'somafm-dronezone', 'Drone Zone', somafm('dronezone')],
  ['Ambient', 'somafm-spacestation', 'Space Station Soma', somafm('spacestation')],
  ['Ambient', 'somafm-deepspaceone', 'Deep Space One', somafm('deepspaceone')],
  ['Jazz', 'fip-jazz', 'FIP Jazz', fip('fipjazz')],
  ['Jazz', 'radio-swiss-jazz', 'Radio Swiss Jazz', swiss('rsj')],
  ['Classical', 'france-musique', 'France Musique', fip('francemusique')],
  ['Classical', 'wqxr', 'WQXR (New York)', 'https://stream.wqxr.org/wqxr'],
  ['World', 'fip-world', 'FIP World', fip('fipworld')],
  ['Eclectic', 'fip', 'FIP', fip('fip')],
  ['Eclectic', 'somafm-gsclassic', 'Groove Salad Classic', somafm('gsclassic')],
  ['Eclectic', 'somafm-fluid', 'SomaFM Fluid', somafm('fluid')],
  ['Lounge', 'somafm-secretagent', 'Secret Agent', somafm('secretagent')],
  ['Lounge', '181fm-breeze', '181.FM The Breeze', radio181('breeze')],
  ['Folk', 'somafm-thistle', 'ThistleRadio', somafm('thistle')],
  ['Folk', 'somafm-folkfwd', 'Folk Forward', somafm('folkfwd')],
  ['Progressive', 'somafm-thetrip', 'The Trip', somafm('thetrip')],
  ['News', 'npr-news', 'NPR News', 'https://npr-ice.streamguys1.com/live.mp3'],
  ['News', 'bbc-world', 'BBC World Service', 'https://stream.live.vc.bbcmedia.co.uk/bbc_world_service'],
];

export const PRESET_STATIONS: readonly Readonly<Station>[] = Object.freeze(
  ROWS.map(([genre, id, name, url]) => Object.freeze({ id, name, url, genre })),
);

/** Each genre once, in order of first appearance in the presets. */
export const RADIO_GENRES: readonly string[] = Object.freeze([...new Set(PRESET_STATIONS.map((s) => s.genre))]);
