// The Riot platforms a profile can be looked up on, in the order the Region select lists them.
export interface LookupPlatform {
  value: string;
  label: string;
}

export const LOOKUP_PLATFORMS: readonly LookupPlatform[] = [
  { value: 'na1', label: 'NA · North America' },
  { value: 'br1', label: 'BR · Brazil' },
  { value: 'la1', label: 'LAN · Latin America North' },
  { value: 'la2', label: 'LAS · Latin America South' },
  { value: 'euw1', label: 'EUW · Europe West' },
  { value: 'eun1', label: 'EUNE · Europe Nordic & East' },
  { value: 'tr1', label: 'TR · Türkiye' },
  { value: 'ru', label: 'RU · Russia' },
  { value: 'me1', label: 'ME · Middle East' },
  { value: 'kr', label: 'KR · Korea' },
  { value: 'jp1', label: 'JP · Japan' },
  { value: 'oc1', label: 'OCE · Oceania' },
  { value: 'ph2', label: 'PH · Philippines' },
  { value: 'sg2', label: 'SG · Singapore, Malaysia & Indonesia' },
  { value: 'th2', label: 'TH · Thailand' },
  { value: 'tw2', label: 'TW · Taiwan' },
  { value: 'vn2', label: 'VN · Vietnam' },
];

export const DEFAULT_PLATFORM = 'euw1';
